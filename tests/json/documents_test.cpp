// Tests of the JSON documents: made from a report alone, the updates keyed by the machine's name,
// and no redraw of the progress line among the messages.
#include "json/documents.h"

#include <gtest/gtest.h>

#include "base/version.h"
#include "inventory/json_reader.h"

namespace tessivar::json {
namespace {

using inventory::JsonKind;
using inventory::JsonValue;

const JsonValue& Member(const JsonValue& object, std::string_view key) {
  const JsonValue* found = inventory::FindMember(object, key);
  EXPECT_NE(found, nullptr) << key;
  static const JsonValue none;
  return found != nullptr ? *found : none;
}

TEST(DocumentTest, AReportThatEndedBeforeAnyShellHasTheHeadAndTheMessages) {
  report::RunReport r;
  r.status = 2;
  r.lines = {"tessivar：x"};
  const Result<JsonValue> doc = inventory::ParseShellJson(Document(r));
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(Member(*doc, "command").kind, JsonKind::kNull);
  EXPECT_EQ(Member(*doc, "tessivar").text, kVersion);
  EXPECT_EQ(Member(*doc, "exitCode").text, "2");
  EXPECT_EQ(Member(*doc, "ok").kind, JsonKind::kFalse);
  EXPECT_EQ(inventory::FindMember(*doc, "machine"), nullptr);
  ASSERT_EQ(Member(*doc, "messages").items.size(), 1u);
}

TEST(DocumentTest, UpdatesAreTheMachinesOwnOutcomes) {
  report::RunReport r;
  r.command = "update";
  r.ran = true;
  r.all = true;
  r.status = 3;
  r.overview.emplace();
  operations::UpdateOutcome done;
  done.done = true;
  operations::UpdateOutcome refused;
  refused.failure = operations::FailureKind::kRefused;
  using operations::MachineOverview;
  r.updates = {{"b", done},
               {"a", refused},
               {"lost", {}, false, MachineOverview::kUnreadable},
               {"asleep", {}, false, MachineOverview::kNone, true}};
  r.skipped = 1;
  const Result<JsonValue> doc = inventory::ParseShellJson(Document(r));
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  const JsonValue& updates = Member(*doc, "updates");
  ASSERT_EQ(updates.items.size(), 4u);
  const struct {
    const char* name;
    const char* result;
    JsonKind written;
    const char* reason;  // null: no reason
  } want[] = {{"b", "updated", JsonKind::kTrue, nullptr},
              {"a", "failed", JsonKind::kTrue, "refused"},
              {"lost", "failed", JsonKind::kFalse, "unreadable"},
              {"asleep", "failed", JsonKind::kFalse, "hibernated"}};
  for (std::size_t i = 0; i < 4; ++i) {
    const JsonValue& u = updates.items[i];
    EXPECT_EQ(Member(u, "name").text, want[i].name);
    EXPECT_EQ(Member(u, "result").text, want[i].result) << want[i].name;
    EXPECT_EQ(Member(u, "written").kind, want[i].written) << want[i].name;
    if (want[i].reason == nullptr) {
      EXPECT_EQ(Member(u, "reason").kind, JsonKind::kNull) << want[i].name;
    } else {
      EXPECT_EQ(Member(u, "reason").text, want[i].reason) << want[i].name;
    }
  }
  EXPECT_EQ(Member(*doc, "updated").text, "1");
  EXPECT_EQ(Member(*doc, "failed").text, "3");
  EXPECT_EQ(Member(*doc, "skipped").text, "1");
}

TEST(DocumentTest, StatusListsEveryMachineInTheListsOrder) {
  report::RunReport r;
  r.command = "status";
  r.ran = true;
  r.overview.emplace();
  operations::Overview& o = *r.overview;
  o.All = {{"plain", 2}, {"gpu", 3}, {"other", 3}};
  operations::MachineOverview m;
  m.Vm = o.All[1];
  m.Index = 1;
  m.InstancePath = "\\\\?\\PCI#X";
  m.GuestStatus = operations::MachineOverview::kCurrent;
  o.Machines.push_back(m);
  o.WithoutAdapter = 2;
  const Result<JsonValue> doc = inventory::ParseShellJson(Document(r));
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  const JsonValue& machines = Member(*doc, "machines");
  ASSERT_EQ(machines.items.size(), 3u);
  const char* names[] = {"plain", "gpu", "other"};
  for (std::size_t i = 0; i < 3; ++i) {
    const JsonValue& machine = machines.items[i];
    EXPECT_EQ(Member(machine, "name").text, names[i]);
    EXPECT_EQ(Member(machine, "gpu").kind, i == 1 ? JsonKind::kObject : JsonKind::kNull);
    EXPECT_EQ(Member(machine, "guest").kind, i == 1 ? JsonKind::kObject : JsonKind::kNull);
    EXPECT_EQ(Member(machine, "findings").kind, JsonKind::kArray);
  }
  EXPECT_EQ(Member(machines.items[0], "off").kind, JsonKind::kFalse);
  EXPECT_EQ(Member(Member(machines.items[1], "guest"), "status").text, "current");
  EXPECT_EQ(Member(*doc, "machinesWithoutAdapter").text, "2");
  EXPECT_EQ(inventory::FindMember(*doc, "updates"), nullptr);
}

TEST(DocumentTest, TheRecorderKeepsLinesAndNoRedraw) {
  class Terminal final : public platform::Console {
   public:
    void Write(std::string_view text) override { out.append(text); }
    Result<std::size_t> Read(char*, std::size_t) override { return std::size_t{0}; }
    void UseUtf8OutputCodePage() override {}
    void RestoreOutputCodePage() override {}
    bool IsConsole() const override { return true; }
    std::string out;
  } terminal;
  report::RunReport r;
  r.command = "disable";
  r.ran = true;
  printer::ConsolePrinter live(terminal);
  report::Recorder recorder(r, live);
  recorder.StepStarted("[3] 写入");
  recorder.Progress(std::uint64_t{1} << 20, std::uint64_t{1} << 20, 1, 1);
  recorder.Note("shell\r\nsays\n");
  recorder.Flush();
  EXPECT_NE(terminal.out.find("\r已写入"), std::string::npos)
      << "the console has its progress line";
  EXPECT_EQ(r.lines, (std::vector<std::string>{"[3] 写入 ....", "shell", "says"}));
  const std::string doc = Document(r);
  EXPECT_EQ(doc.find("已写入"), std::string::npos) << doc;
}

}  // namespace
}  // namespace tessivar::json
