// Tests of status and update --all across hosts over a scripted shell: what each node's answer
// becomes, the exit statuses, the report and the one JSON document with every node once.
#include "cmd/hosts_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/command_run.h"
#include "inventory/json_reader.h"
#include "json/json_writer.h"
#include "support/fake_console.h"
#include "support/fake_elevation.h"
#include "support/fake_shell.h"
#include "support/memory_file_system.h"

namespace tessivar::cmd {
namespace {

// A node's own `status --json`, with one GPU of `packages` and one current guest.
std::string NodeDocument(const std::string& command, int exit_code, const std::string& package,
                         int count) {
  // The document is assembled by splicing command, exit code, package and partition count into
  // fixed JSON. The instancePath literal holds escaped backslashes, so the parsed value is
  // \\?\PCI#1. The totals updated 2, failed 0 and skipped 1 are the figures the update report
  // quotes for a node. The last entry of messages is the machine line that the report prints under
  // the node.
  return R"({"version": 1, "tessivar": "1.1.2", "command": ")" + command +
         R"(", "exitCode": )" + std::to_string(exit_code) +
         R"(, "ok": true, "gpus": [{"number": 1, "name": "RTX", "instancePath": "\\\\?\\PCI#1",
         "partitionCount": )" +
         std::to_string(count) + R"(, "driverPackages": [")" + package +
         R"("]}], "machines": [{"name": "vm", "state": 3, "off": true, "gpu": {"number": 1,
         "name": "RTX", "instancePath": "\\\\?\\PCI#1"}, "guest": {"status": "current",
         "reason": null, "versions": []}}], "machinesWithoutAdapter": 0,
         "updated": 2, "failed": 0, "skipped": 1,
         "messages": ["-----------------------", "1. vm（已关机）"]})";
}

// Standard base64 with '=' padding. Empty text gives "-" instead of an empty string, so an empty
// detail or output still fills a field between the spaces that Line puts around it.
std::string Base64(const std::string& text) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.empty()) return "-";
  std::string out;
  // Each step packs up to three bytes into a 24-bit n and emits four 6-bit indices. For "ab", n is
  // 0x616200, giving indices 24, 22 and 8, which become "YWI", followed by one '=' for the missing
  // third byte.
  for (std::size_t i = 0; i < text.size(); i += 3) {
    // The cast to unsigned char keeps bytes of 0x80 and above, such as UTF-8 text, from
    // sign-extending into the upper bits of n.
    unsigned n = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) n |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) n |= static_cast<unsigned char>(text[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < text.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < text.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Builds one record as a fan-out reply is expected to carry it: the marker, node name, state word,
// exit code, a 0/1 copied flag, then the base64 detail and output. Each record ends in CRLF.
std::string Line(const std::string& node, const std::string& state, int code, int copied,
                 const std::string& detail, const std::string& output) {
  return "TESSIVAR-NODE " + node + " " + state + " " + std::to_string(code) + " " +
         std::to_string(copied) + " " + Base64(detail) + " " + Base64(output) + "\r\n";
}

// A node that answered, with its exit code and standard output. The name is fixed because the
// classification cases vary only the state, code and output.
inventory::NodeRun Ran(int code, std::string output) {
  inventory::NodeRun run;
  run.name = "n";
  run.state = inventory::NodeRun::kRan;
  run.exit_code = code;
  run.output = std::move(output);
  return run;
}

// Each case pairs a node's run and whether the command was update with the expected kind and
// whether a status document is kept. A valid document with a nonzero exit is still kept but counts
// as failed. An empty output is NoElevation only with exit 4 and NotJson with exit 1, so here the
// code alone decides only for 4.
TEST(HostsRunTest, WhatANodesAnswerBecomes) {
  const struct {
    inventory::NodeRun run;
    bool update;
    NodeOutcome::Kind kind;
    bool has_status;
  } cases[] = {
      {Ran(0, NodeDocument("status", 0, "p", 4)), false, NodeOutcome::kOk, true},
      {Ran(1, NodeDocument("status", 1, "p", 4)), false, NodeOutcome::kFailed, true},
      {Ran(3, NodeDocument("update", 3, "p", 4)), true, NodeOutcome::kFailed, true},
      {Ran(0, NodeDocument("update", 0, "p", 4)), true, NodeOutcome::kOk, true},
      // The document of the other command is not the answer asked for.
      {Ran(0, NodeDocument("update", 0, "p", 4)), false, NodeOutcome::kNotJson, false},
      {Ran(4, ""), false, NodeOutcome::kNoElevation, false},
      {Ran(0, "Hello\n"), false, NodeOutcome::kNotJson, false},
      {Ran(1, ""), false, NodeOutcome::kNotJson, false},
      {[] {
         // Only the state is set, so the run carries no exit code or output.
         inventory::NodeRun r;
         r.state = inventory::NodeRun::kNoAnswer;
         return r;
       }(),
       false, NodeOutcome::kUnreachable, false},
      {[] {
         inventory::NodeRun r;
         r.state = inventory::NodeRun::kCopyFailed;
         return r;
       }(),
       true, NodeOutcome::kCopyFailed, false},
  };
  for (const auto& c : cases) {
    const NodeOutcome n = ClassifyNode(c.run, c.update);
    // Streaming the output labels which case failed, because the table rows have no names.
    EXPECT_EQ(n.kind, c.kind) << c.run.output;
    EXPECT_EQ(n.has_status, c.has_status) << c.run.output;
  }
}

// Each Run builds a new LineReader over out_ and sends the ssh shell to pwsh_, while other
// fan-outs go to shell_. The fakes live for the whole test, so answers queued before each Run are
// taken in order across several runs.
class HostsCommandTest : public ::testing::Test {
 protected:
  int Run(const std::vector<std::string>& args) {
    reader_ = std::make_unique<LineReader>(out_);
    // err_ is where the report goes when --json keeps out_ for the document alone. Without --json,
    // the report lands in out_, as the update test checks.
    Services services{out_, elevation_, shell_, fs_, *reader_, nullptr, nullptr, &err_};
    services.ssh_shell = &pwsh_;
    return RunCommandLine(services, ParseArguments(args));
  }

  testing::FakeConsole out_;
  testing::FakeConsole err_;
  testing::FakeElevation elevation_;
  testing::FakeShell shell_;
  testing::FakeShell pwsh_;
  testing::MemoryFileSystem fs_;
  std::unique_ptr<LineReader> reader_;
};

TEST_F(HostsCommandTest, StatusReportsEveryNodeOnceWithTheDrift) {
  // The records arrive out of order and with a stray warning line between them, and hv5 has no
  // record at all. So the command must place nodes by the requested list, not by arrival.
  shell_.Answer(Line("hv3", "unreachable", -1, 0, "WinRM cannot complete the operation.", "") +
                "some warning\r\n" + Line("hv2", "ran", 0, 1, "", NodeDocument("status", 0, "p2", 8)) +
                Line("hv1", "ran", 0, 0, "", NodeDocument("status", 0, "p1", 4)) +
                Line("hv4", "ran", 0, 0, "", "not json"));
  // Not elevated here: nothing is read or changed on this host.
  elevation_.elevated = false;
  // hv3 and hv5 have no status and hv4's output is not a document, so the run ends as nodes
  // missing rather than done.
  EXPECT_EQ(Run({"status", "--hosts", "hv1,hv2,hv3,hv4,hv5", "--json"}), kExitNodesMissing);
  ASSERT_EQ(shell_.calls().size(), 1u);
  EXPECT_EQ(shell_.calls()[0].width, -1);
  EXPECT_NE(shell_.calls()[0].command.find("$nodes = @('hv1','hv2','hv3','hv4','hv5')"),
            std::string::npos);
  // This is the same executable path the fake elevation reports, and the relaunch test in
  // run_flow_test.cpp expects it too.
  EXPECT_NE(shell_.calls()[0].command.find("$tool = 'C:\\Program Files\\t\\tessivar.exe'"),
            std::string::npos);
  // Without --ssh, the ssh shell is never used.
  EXPECT_TRUE(pwsh_.calls().empty());

  Result<inventory::JsonValue> doc = inventory::ParseJson(out_.output());
  ASSERT_TRUE(doc.ok()) << out_.output();
  EXPECT_EQ(inventory::FindMember(*doc, "exitCode")->text, "5");
  EXPECT_EQ(inventory::FindMember(*doc, "partial")->kind, inventory::JsonKind::kTrue);
  const inventory::JsonValue* nodes = inventory::FindMember(*doc, "nodes");
  // The five nodes come back in the order of --hosts, each exactly once. hv5, which sent no
  // record, is still listed as unreachable.
  ASSERT_EQ(nodes->items.size(), 5u);
  const char* names[] = {"hv1", "hv2", "hv3", "hv4", "hv5"};
  const char* states[] = {"ok", "ok", "unreachable", "notJson", "unreachable"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(inventory::FindMember(nodes->items[i], "name")->text, names[i]);
    EXPECT_EQ(inventory::FindMember(nodes->items[i], "state")->text, states[i]);
  }
  // The node's own document, whole.
  const inventory::JsonValue* hv2 = inventory::FindMember(nodes->items[1], "document");
  EXPECT_EQ(inventory::FindMember(*hv2, "gpus")->items.size(), 1u);
  // The copied flag 1 in hv2's record becomes JSON true.
  EXPECT_EQ(inventory::FindMember(nodes->items[1], "copied")->kind, inventory::JsonKind::kTrue);
  // Two nodes differ in the driver and the partition count: the tie goes to the first node, and
  // each node's current guest does not match the other.
  const inventory::JsonValue* drift = inventory::FindMember(*doc, "drift");
  // Only hv1 and hv2 have documents, so each value occurs once and the first node's value stands
  // as the majority. That is why hv2 is the one reported for the package and the count.
  ASSERT_EQ(drift->items.size(), 4u);
  EXPECT_EQ(inventory::FindMember(drift->items[0], "text")->text,
            "节点 hv2 的 RTX 驱动程序包：p2（多数节点：p1）");
  EXPECT_EQ(inventory::FindMember(drift->items[1], "text")->text,
            "节点 hv2 的 RTX 分区数：8（多数节点：4）");
  EXPECT_EQ(inventory::FindMember(drift->items[2], "text")->text,
            "节点 hv1 上的虚拟机 vm 的驱动程序包与节点 hv2 不符：p1（hv2：p2）");

  const std::string& report = err_.output();
  // The GPU line, its instance path and the node's own message lines all appear under the node's
  // heading, indented.
  EXPECT_NE(report.find("节点 hv1：已连接\n  显卡 1：RTX，分区数 4，驱动程序包 p1\n"
                        "      \\\\?\\PCI#1\n  1. vm（已关机）\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("节点 hv2：已连接（tessivar.exe 已复制到节点并核对）\n"), std::string::npos);
  EXPECT_NE(report.find("节点 hv3：无法连接\n  WinRM cannot complete the operation.\n"),
            std::string::npos);
  EXPECT_NE(report.find("节点 hv4：节点上的 Tessivar 的输出不是它的JSON文档（退出状态 0）\n"),
            std::string::npos);
  // Output that is not a document is quoted line by line behind "  > ".
  EXPECT_NE(report.find("  > not json\n"), std::string::npos);
  // The count 3 is hv3, hv4 and hv5, which are left out of the drift comparison.
  EXPECT_NE(report.find("3个节点无法连接或没有给出状态，差异只比较了其余的节点\n"),
            std::string::npos);
}

TEST_F(HostsCommandTest, UpdateAcrossAClusterOverSsh) {
  // The first line names the cluster's nodes. n1 then times out while n2 updates, so the run is
  // partial rather than failed.
  pwsh_.Answer("TESSIVAR-NODES n1,n2\n" +
               Line("n2", "ran", 0, 0, "", NodeDocument("update", 0, "p", 4)) +
               Line("n1", "timedOut", -1, 0, "", ""));
  EXPECT_EQ(Run({"update", "--all", "--cluster", "--ssh", "--timeout", "60"}), kExitPartial);
  // With --ssh, the other shell is never used.
  EXPECT_TRUE(shell_.calls().empty());
  ASSERT_EQ(pwsh_.calls().size(), 1u);
  const std::string& command = pwsh_.calls()[0].command;
  // --json and --ascii are added to each node's arguments even though the local command asked for
  // neither, because the host parses each node's document.
  EXPECT_NE(command.find("$toolArgs = @('update','--all','--json','--ascii')"), std::string::npos);
  // The --timeout value reaches the script as $limit.
  EXPECT_NE(command.find("$limit = 60\n"), std::string::npos);
  EXPECT_NE(command.find("New-PSSession -HostName $n"), std::string::npos);
  EXPECT_NE(out_.output().find("节点 n1：超时：60秒内没有完成\n"), std::string::npos);
  // The per-node totals come from NodeDocument's 2/0/1. The summary counts both requested nodes
  // and names the one without a result.
  EXPECT_NE(out_.output().find("节点 n2：已经更新2台虚拟机，0台失败，1台没有关机\n"
                               "2个节点：已经更新2台虚拟机，0台失败，1个节点无法连接或没有给出结果\n"),
            std::string::npos)
      << out_.output();
}

// Each node writes its document in ASCII alone, which its session cannot decode wrongly: the
// Chinese name in it is read whole, and with --ascii this host's document is ASCII too.
TEST_F(HostsCommandTest, ANodesAsciiDocumentKeepsItsChineseNames) {
  std::string document = NodeDocument("status", 0, "p", 4);
  // 12 is the length of "name": "vm" with its quotes, and the first such match is the machine,
  // because the GPU's name is RTX. Likewise 5 is the length of "1. vm".
  document.replace(document.find("\"name\": \"vm\""), 12, "\"name\": \"测试虚拟机1\"");
  document.replace(document.find("1. vm"), 5, "1. 测试虚拟机1");
  // The node's output is escaped to ASCII the way a node run with --ascii writes it.
  shell_.Answer(Line("a", "ran", 0, 0, "", json::EscapeNonAscii(document)));
  EXPECT_EQ(Run({"status", "--hosts", "a", "--json", "--ascii"}), kExitDone);
  EXPECT_NE(shell_.calls()[0].command.find("$toolArgs = @('status','--json','--ascii')"),
            std::string::npos);
  // The report shows the name decoded back to its UTF-8 form, not its escapes.
  EXPECT_NE(err_.output().find("  1. 测试虚拟机1（已关机）\n"), std::string::npos) << err_.output();
  const std::string& out = out_.output();
  // Every byte of the host's document must be below 0x80.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  Result<inventory::JsonValue> doc = inventory::ParseJson(out);
  ASSERT_TRUE(doc.ok()) << out;
  const inventory::JsonValue* node =
      inventory::FindMember(inventory::FindMember(*doc, "nodes")->items[0], "document");
  EXPECT_EQ(inventory::FindMember(inventory::FindMember(*node, "machines")->items[0], "name")->text,
            "测试虚拟机1");
}

TEST_F(HostsCommandTest, StatusesOfTheWholeRun) {
  // Every node answered: done; the fan-out failed or the cluster is unknown: failed.
  shell_.Answer(Line("a", "ran", 0, 0, "", NodeDocument("status", 0, "p", 4)));
  // Each Answer or Fail is queued just before the Run that consumes it, because shell_ persists
  // between runs.
  EXPECT_EQ(Run({"status", "--hosts", "a"}), kExitDone);
  EXPECT_NE(out_.output().find("各节点的可分区显卡、驱动程序包和分区数一致"), std::string::npos);
  // The fan-out script itself fails, so no node is read and the run fails.
  shell_.Fail("ParserError: ...\r\n");
  EXPECT_EQ(Run({"status", "--hosts", "a"}), kExitFailed);
  // A cluster lookup failure comes back as its own marker with a base64 message, which is decoded
  // into the error line.
  shell_.Answer("TESSIVAR-CLUSTER-FAILED " + Base64("The cluster service is not running.") + "\n");
  EXPECT_EQ(Run({"status", "--cluster", "--json"}), kExitFailed);
  EXPECT_NE(err_.output().find("读取群集节点错误：The cluster service is not running.\n"),
            std::string::npos);
  // No node updated anything and every one failed.
  shell_.Answer(Line("a", "unreachable", -1, 0, "x", ""));
  // Update with every node unreachable and nothing updated is failed, not partial.
  EXPECT_EQ(Run({"update", "--all", "--hosts", "a"}), kExitFailed);
}

}  // namespace
}  // namespace tessivar::cmd
