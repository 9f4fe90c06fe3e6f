// Tests of the fan-out across hosts: host names, the command text's values and the reading of
// its answer into one result per node. The command text itself runs on the real engine in
// tests/e2e/hosts_test.py.
#include "inventory/host_fanout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar::inventory {
namespace {

TEST(HostFanOutTest, HostNames) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"hv1", true},
      {"HV-01.corp.example.com", true},
      {"hv1.", true},
      {"10.0.0.5", true},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       false},
      {"", false},
      {".", false},
      {"-hv1", false},
      {"hv1-", false},
      {"hv..1", false},
      {"hv 1", false},
      {"hv_1", false},
      {"hv1'", false},
      {"$env:x", false},
      {"hv1;calc", false},
      {"root@hv1", false},
      {"hv1:22", false},
      {"[::1]", false},
      {"节点", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHostName(c.name), c.ok) << c.name;
}

TEST(HostFanOutTest, HostLists) {
  EXPECT_EQ(*ParseHostList("a,b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*ParseHostList(" a ,\tB, A ,b"), (std::vector<std::string>{"a", "B"}));
  EXPECT_EQ(*ParseHostList("a,"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ParseHostList("").error().message(), "主机列表中有空的主机名");
  EXPECT_EQ(ParseHostList(",a").error().message(), "主机列表中有空的主机名");
  EXPECT_EQ(ParseHostList("a,b c").error().message(), "不是主机名：“b c”");
}

TEST(HostFanOutTest, CommandCarriesEveryValueAsALiteral) {
  FanOutRequest r;
  r.hosts = {"hv1", "hv2"};
  r.tool = "C:\\Tools\\O'Brien\\tessivar.exe";
  r.node_args = {"status", "--json"};
  r.throttle = 4;
  r.time_limit = 45;
  const std::string winrm = FanOutCommand(r);
  EXPECT_NE(winrm.find("$tool = 'C:\\Tools\\O''Brien\\tessivar.exe'\n"), std::string::npos);
  EXPECT_NE(winrm.find("$toolArgs = @('status','--json')\n"), std::string::npos);
  EXPECT_NE(winrm.find("$nodes = @('hv1','hv2')\n"), std::string::npos);
  EXPECT_NE(winrm.find("$limit = 45\n$throttle = 4\n$connect = 60\n"), std::string::npos);
  EXPECT_NE(winrm.find("New-PSSessionOption -OpenTimeout ($connect * 1000)"), std::string::npos);
  EXPECT_NE(winrm.find("New-PSSession -ComputerName $n -SessionOption"), std::string::npos);
  EXPECT_EQ(winrm.find("-HostName"), std::string::npos);
  EXPECT_EQ(winrm.find("Get-ClusterNode"), std::string::npos);
  EXPECT_EQ(winrm.find("CredSSP"), std::string::npos);
  EXPECT_EQ(winrm.find("-Credential"), std::string::npos);
  // The copy is checked before it is renamed into place, and again before it runs.
  EXPECT_NE(winrm.find("Copy-Item -ToSession $s -LiteralPath $tool -Destination $new"),
            std::string::npos);
  EXPECT_NE(winrm.find("$place = { param($d, $new, $exe, $want) $h = (Get-FileHash"),
            std::string::npos);
  EXPECT_NE(winrm.find("$run = { param($want, $toolArgs)"), std::string::npos);

  r.ssh = true;
  r.hosts.clear();
  r.cluster = true;
  r.cluster_name = "hvclus";
  const std::string ssh = FanOutCommand(r);
  EXPECT_NE(ssh.find("New-PSSession -HostName $n -ConnectingTimeout ($connect * 1000)"),
            std::string::npos);
  r.time_limit = 600;
  EXPECT_NE(FanOutCommand(r).find("$limit = 600\n$throttle = 4\n$connect = 600\n"),
            std::string::npos);
  EXPECT_NE(ssh.find("Get-ClusterNode -Cluster 'hvclus' -ErrorAction Stop"), std::string::npos);
  EXPECT_EQ(ssh.find("$nodes = @('"), std::string::npos);
  r.cluster_name.clear();
  EXPECT_NE(FanOutCommand(r).find("$nodes = @(Get-ClusterNode -ErrorAction Stop"),
            std::string::npos);
}

NodeRun Node(std::string name, NodeRun::State state, std::int64_t code, bool copied,
             std::string detail, std::string output) {
  NodeRun run;
  run.name = std::move(name);
  run.state = state;
  run.exit_code = code;
  run.copied = copied;
  run.detail = std::move(detail);
  run.output = std::move(output);
  return run;
}

void ExpectNodes(const FanOutAnswer& got, const std::vector<NodeRun>& want,
                 const std::string& where) {
  ASSERT_EQ(got.nodes.size(), want.size()) << where;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const NodeRun& g = got.nodes[i];
    const NodeRun& w = want[i];
    EXPECT_EQ(g.name, w.name) << where << " #" << i;
    EXPECT_EQ(g.state, w.state) << where << " #" << i;
    EXPECT_EQ(g.exit_code, w.exit_code) << where << " #" << i;
    EXPECT_EQ(g.copied, w.copied) << where << " #" << i;
    EXPECT_EQ(g.detail, w.detail) << where << " #" << i;
    EXPECT_EQ(g.output, w.output) << where << " #" << i;
  }
}

TEST(HostFanOutTest, EveryRequestedNodeExactlyOnceInTheListsOrder) {
  const std::vector<std::string> requested = {"hv1", "hv2", "hv3"};
  const struct {
    std::string name;
    std::string output;
    std::vector<NodeRun> nodes;
  } cases[] = {
      {"answered in another order, with the shell's own lines between",
       "WARNING: something\r\n"
       "TESSIVAR-NODE hv3 unreachable -1 0 Q29ubmVjdGlvbiByZWZ1c2Vk -\r\n"
       "ssh: connect to host 127.0.0.1 port 9: Connection refused\r\n"
       "TESSIVAR-NODE HV1 ran 0 1 - eyJhIjoxfQ==\r\n"
       "TESSIVAR-NODE hv2 timedOut -1 0 - -\n",
       {Node("hv1", NodeRun::kRan, 0, true, "", "{\"a\":1}"),
        Node("hv2", NodeRun::kTimedOut, -1, false, "", ""),
        Node("hv3", NodeRun::kUnreachable, -1, false, "Connection refused", "")}},
      {"a node named twice keeps its first line; one not named has no answer",
       "TESSIVAR-NODE hv1 ran 3 0 - eAp5\n"
       "TESSIVAR-NODE hv1 ran 0 0 - -\n"
       "TESSIVAR-NODE hv9 ran 0 0 - -\n"
       "TESSIVAR-NODE hv3 accessDenied 5 0 6IqC54K5 -\n",
       {Node("hv1", NodeRun::kRan, 3, false, "", "x\ny"),
        Node("hv2", NodeRun::kNoAnswer, -1, false, "", ""),
        // Only a run has an exit status.
        Node("hv3", NodeRun::kAccessDenied, -1, false, "节点", "")}},
      {"lines that do not read as the fan-out's are someone else's",
       "TESSIVAR-NODE hv1 ran 0 0 -\n"             // too few fields
       "TESSIVAR-NODE hv1 sleeping 0 0 - -\n"      // no such state
       "TESSIVAR-NODE hv1 ran x 0 - -\n"           // no exit status
       "TESSIVAR-NODE hv1 ran 0 2 - -\n"           // copied neither 0 nor 1
       "TESSIVAR-NODE hv1 ran 0 0 - e30\n"         // Base64 of the wrong length
       "TESSIVAR-NODE hv1 ran 0 0 - e3!=\n"        // out of the alphabet
       "TESSIVAR-NODE  hv2 ran 0 0 - -\n"          // an empty name
       " TESSIVAR-NODE hv2 ran 0 0 - -\n"          // not at the start
       "TESSIVAR-NODE hv3 copyFailed -1 0 eAp5 -", // the last line without its line break
       {Node("hv1", NodeRun::kNoAnswer, -1, false, "", ""),
        Node("hv2", NodeRun::kNoAnswer, -1, false, "", ""),
        Node("hv3", NodeRun::kCopyFailed, -1, false, "x\ny", "")}},
      {"nothing at all", "", {Node("hv1", NodeRun::kNoAnswer, -1, false, "", ""),
                              Node("hv2", NodeRun::kNoAnswer, -1, false, "", ""),
                              Node("hv3", NodeRun::kNoAnswer, -1, false, "", "")}},
  };
  for (const auto& c : cases) {
    Result<FanOutAnswer> got = ParseFanOut(c.output, requested);
    ASSERT_TRUE(got.ok()) << c.name;
    ExpectNodes(*got, c.nodes, c.name);
  }
}

TEST(HostFanOutTest, ClusterNodesComeFromTheAnswer) {
  Result<FanOutAnswer> got = ParseFanOut(
      "TESSIVAR-NODES n1,N2,n1\nTESSIVAR-NODE n2 ran 0 0 - -\nTESSIVAR-NODES n9\n", std::nullopt);
  ASSERT_TRUE(got.ok());
  ExpectNodes(*got,
              {Node("n1", NodeRun::kNoAnswer, -1, false, "", ""),
               Node("N2", NodeRun::kRan, 0, false, "", "")},
              "cluster");
  EXPECT_EQ(ParseFanOut("TESSIVAR-CLUSTER-FAILED 6IqC54K5\n", std::nullopt).error().message(),
            "节点");
  EXPECT_EQ(ParseFanOut("TESSIVAR-NODE n1 ran 0 0 - -\n", std::nullopt).error().message(),
            "fan-out: the answer names no cluster nodes");
  // A node list or a failed listing that someone else's line would claim is not read for
  // --hosts.
  Result<FanOutAnswer> hosts =
      ParseFanOut("TESSIVAR-NODES x\nTESSIVAR-CLUSTER-FAILED 6IqC54K5\nTESSIVAR-NODE a ran 0 0 - -\n",
                  std::vector<std::string>{"a"});
  ASSERT_TRUE(hosts.ok());
  ExpectNodes(*hosts, {Node("a", NodeRun::kRan, 0, false, "", "")}, "hosts");
}

}  // namespace
}  // namespace tessivar::inventory
