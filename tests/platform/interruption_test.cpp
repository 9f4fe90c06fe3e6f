// Tests of the interruption gate between a control handler's thread and the working thread, and
// of how long each control event is held.
#include "platform/interruption.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tessivar::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Hold = InterruptGate::Hold;

// Long enough that a test never reaches it unless the gate fails to let go.
constexpr milliseconds kLong(20000);

// Waits until `flag` is set, at most a few seconds; false if it never was.
bool AwaitFlag(const std::atomic<bool>& flag) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!flag.load()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(InterruptGateTest, EventOutsideAStretchIsNotHeldAndNoStretchOpensAfterIt) {
  InterruptGate gate;
  const auto start = Clock::now();
  EXPECT_EQ(gate.Interrupt(kLong), Hold::kNone);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(gate.flag().load()) << "no work was running to stop";
  EXPECT_FALSE(gate.Open()) << "the process is ending";
}

TEST(InterruptGateTest, StretchClosedBeforeAnyEventLeavesLaterEventsAlone) {
  InterruptGate gate;
  ASSERT_TRUE(gate.Open());
  EXPECT_FALSE(gate.Close());
  const auto start = Clock::now();
  EXPECT_EQ(gate.Interrupt(kLong), Hold::kNone);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(gate.flag().load());
}

TEST(InterruptGateTest, EventsInsideAStretchAreHeldUntilItCloses) {
  for (const int events : {1, 3}) {
    SCOPED_TRACE(events);
    InterruptGate gate;
    ASSERT_TRUE(gate.Open());
    std::atomic<int> released{0};
    std::vector<Hold> holds(events, Hold::kNone);
    std::vector<std::thread> handlers;
    for (int i = 0; i < events; ++i) {
      handlers.emplace_back([&, i] {
        holds[i] = gate.Interrupt(kLong);
        ++released;
      });
    }
    ASSERT_TRUE(AwaitFlag(gate.flag()));
    // The work is still cleaning up: nobody may go on to end the process. (The pause also lets
    // every handler thread reach its wait.)
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(released.load(), 0);
    EXPECT_TRUE(gate.Close());
    for (std::thread& t : handlers) t.join();
    EXPECT_EQ(released.load(), events);
    for (const Hold hold : holds) EXPECT_EQ(hold, Hold::kCleanedUp);
    EXPECT_FALSE(gate.Open());
  }
}

TEST(InterruptGateTest, StretchThatDoesNotCloseHoldsTheEventForTheWaitOnly) {
  InterruptGate gate;
  ASSERT_TRUE(gate.Open());
  const auto start = Clock::now();
  EXPECT_EQ(gate.Interrupt(milliseconds(300)), Hold::kTimedOut);
  const auto held = Clock::now() - start;
  EXPECT_GE(held, milliseconds(300));
  EXPECT_LT(held, std::chrono::seconds(3));
  EXPECT_TRUE(gate.flag().load());
  EXPECT_TRUE(gate.Close()) << "a late close still reports the interruption";
}

TEST(InterruptGateTest, CleanupWaitStaysInsideWhatTheSystemAllows) {
  // Windows ends the process about 5 s after a close, logoff or shutdown event.
  const struct {
    ControlEvent event;
    milliseconds wait;
  } cases[] = {
      {ControlEvent::kClose, milliseconds(3000)},      {ControlEvent::kLogoff, milliseconds(3000)},
      {ControlEvent::kShutdown, milliseconds(3000)},   {ControlEvent::kCtrlC, milliseconds(10000)},
      {ControlEvent::kCtrlBreak, milliseconds(10000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.event));
    EXPECT_EQ(CleanupWait(c.event), c.wait);
  }
}

}  // namespace
}  // namespace tessivar::platform
