// Fuzzes the reading of the fan-out's answer (one line per node, then each node's document).
// The first byte chooses the form: even, a --hosts list of three nodes; odd, a cluster whose
// nodes the answer names. The rest is the answer, which is read as both shells would give it,
// and besides, cut at its first NUL, the fields of one node line that is written by the
// fan-out's rules (Base64 as .NET writes it) and must read back as written.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/host_fanout.h"
#include "inventory/node_status.h"
#include "support/fuzz_check.h"
#include "support/reference_text.h"

namespace tessivar::fuzz {
namespace {

using inventory::NodeRun;

const std::vector<std::string> kRequested = {"n1", "N2", "hv-3"};

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (bytes.empty()) return "-";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t bits = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) bits |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) bits |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(bits >> 18) & 63]);
    out.push_back(kAlphabet[(bits >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(bits >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[bits & 63] : '=');
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

// Whether a line of `text` starts with `mark` and a blank.
bool HasLine(std::string_view text, std::string_view mark) {
  const std::string head = std::string(mark) + " ";
  std::size_t start = 0;
  while (start <= text.size()) {
    if (text.substr(start).starts_with(head)) return true;
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return false;
}

void CheckNode(const NodeRun& node, std::string_view text) {
  if (node.state != NodeRun::kRan) FUZZ_CHECK(node.exit_code == -1);
  if (node.state == NodeRun::kNoAnswer) {
    FUZZ_CHECK(node.detail.empty() && node.output.empty() && !node.copied);
    return;
  }
  // An answered node has a line of its own; written again by the rules, it reads the same.
  const std::string line = std::string(inventory::kNodeMark) + " " + node.name;
  FUZZ_CHECK(AsciiLower(text).find(AsciiLower(line) + " ") != std::string::npos);
  if (node.state == NodeRun::kRan) {
    // Whatever the node wrote, reading it as its document never fails in any other way.
    const Result<inventory::NodeStatus> status = inventory::ParseNodeStatus(node.output);
    if (status.ok()) FUZZ_CHECK(status->command == "status" || status->command == "update");
  }
}

void CheckAnswer(std::string_view text, bool cluster) {
  const std::optional<std::vector<std::string>> requested =
      cluster ? std::nullopt : std::optional<std::vector<std::string>>(kRequested);
  const Result<inventory::FanOutAnswer> answer = inventory::ParseFanOut(text, requested);
  if (!answer.ok()) {
    // Only a cluster fails: its listing failed, or the answer names no nodes.
    FUZZ_CHECK(cluster);
    FUZZ_CHECK(HasLine(text, inventory::kClusterFailedMark) ||
               !HasLine(text, inventory::kNodesMark));
    return;
  }
  const std::vector<NodeRun>& nodes = answer->nodes;
  if (!cluster) {
    FUZZ_CHECK(nodes.size() == kRequested.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) FUZZ_CHECK_TEXT(nodes[i].name, kRequested[i]);
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    FUZZ_CHECK(!nodes[i].name.empty());
    FUZZ_CHECK(nodes[i].name.find(',') == std::string::npos);
    for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(!SameName(nodes[i].name, nodes[j].name));
    CheckNode(nodes[i], text);
  }
}

// One node line made by the rules from `fields`: the state, exit status and copied flag from
// its first bytes, then the detail and the output, split at the first 0x01.
void CheckRoundTrip(std::string_view fields) {
  static constexpr std::string_view kStates[] = {"ran", "unreachable", "accessDenied",
                                                 "timedOut", "copyFailed"};
  if (fields.size() < 3) return;
  const std::size_t state = static_cast<unsigned char>(fields[0]) % std::size(kStates);
  const std::int64_t code = static_cast<signed char>(fields[1]);
  const bool copied = (fields[2] & 1) != 0;
  const std::string_view rest = fields.substr(3);
  const std::size_t split = rest.find('\x01');
  const std::string_view detail = rest.substr(0, split);
  const std::string_view output =
      split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
  const std::string line = std::string(inventory::kNodeMark) + " hv-3 " +
                           std::string(kStates[state]) + " " + std::to_string(code) + " " +
                           (copied ? "1" : "0") + " " + Base64(detail) + " " + Base64(output);
  // The shell's own lines around it, and a CR LF ending, change nothing.
  const std::string text = "WARNING: x\r\n" + line + "\r\nTESSIVAR-NODE n1\n";
  const Result<inventory::FanOutAnswer> answer = inventory::ParseFanOut(text, kRequested);
  FUZZ_CHECK(answer.ok());
  const NodeRun& got = answer->nodes[2];
  FUZZ_CHECK(got.state == static_cast<NodeRun::State>(state));
  FUZZ_CHECK(got.exit_code == (state == 0 ? code : -1));
  FUZZ_CHECK(got.copied == copied);
  FUZZ_CHECK_TEXT(got.detail, detail);
  FUZZ_CHECK_TEXT(got.output, output);
  FUZZ_CHECK(answer->nodes[0].state == NodeRun::kNoAnswer);
}

}  // namespace
}  // namespace tessivar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool cluster = (data[0] & 1) != 0;
  tessivar::fuzz::CheckAnswer(input, cluster);
  tessivar::fuzz::CheckRoundTrip(input.substr(0, input.find('\0')));
  return 0;
}
