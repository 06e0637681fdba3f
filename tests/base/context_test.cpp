/*
 * Checks cancellation and deadlines of Context, and how TaskGroup ends its tasks. Cancelling
 * spreads down a chain of WithCancel contexts but never up it. A child's deadline is the earlier
 * of its own and its parent's. WaitFor returns true when the context ends and false when the wait
 * runs out first. OnCancel callbacks run once, and only while their registration is alive.
 * TaskGroup's tasks are cancelled and joined by Stop, by the destructor, or by cancelling the
 * group's parent context.
 */
#include "base/context.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/tasks.hpp"

namespace vyn::base {
namespace {
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_gc] = Context::WithCancel(child);
  // Cancelling the middle context ends it and its grandchild, while the parent stays live until
  // its own cancel runs.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
  cancel_parent();
  // A child made after its parent ended is done at once.
  auto [late, c2] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineIsInheritedAndReported) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  // Asking for an hour under a 20 ms parent leaves the child with the parent's deadline, because
  // the earlier deadline wins.
  auto [child, c2] = Context::WithTimeout(ctx, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  EXPECT_TRUE(child.WaitFor(1h));  // ends at the inherited deadline, not after an hour
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
}

TEST(Context, WaitForEndsEarlyOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> ended{false};
  // The thread waits on its own copy of ctx. WaitFor returns true whether cancel lands before the
  // wait starts or during it.
  std::thread t([&, ctx = ctx] { ended = ctx.WaitFor(1h); });
  cancel();
  t.join();
  EXPECT_TRUE(ended);
  auto [idle, c2] = Context::WithCancel(Context::Background());
  // A context that is still live when the 1 ms wait runs out makes WaitFor return false.
  EXPECT_FALSE(idle.WaitFor(1ms));
}

TEST(Context, OnCancelRunsOnceAndNotAfterUnregister) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  int late = 0;
  auto reg = ctx.OnCancel([&] { ++calls; });
  { auto reg2 = ctx.OnCancel([&] { ++late; }); }
  cancel();
  // The second cancel must not run the callback again.
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(late, 0);
}

TEST(TaskGroup, StopCancelsAndJoinsEveryTask) {
  std::atomic<int> finished{0};
  {
    TaskGroup g;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(g.Go([&](const Context& ctx) {
        ctx.Wait();
        ++finished;
      }));
    }
    g.Stop();
    // Stop returns only after all four tasks are cancelled and joined, and a stopped group refuses
    // new tasks.
    EXPECT_EQ(finished, 4);
    EXPECT_FALSE(g.Go([](const Context&) {}));
  }
  // The destructor alone also joins.
  std::atomic<bool> ran{false};
  {
    // There is no Stop here, so the destructor has to cancel the task's context. Only then does
    // WaitFor(1h) return early and the join see ran set.
    TaskGroup g;
    g.Go([&](const Context& ctx) {
      ctx.WaitFor(1h);
      ran = true;
    });
  }
  EXPECT_TRUE(ran);
}

TEST(TaskGroup, ParentCancelEndsTasks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  // The group's tasks take their context from parent, so cancelling parent ends ctx.Wait and
  // g.Wait then joins the task.
  TaskGroup g(parent);
  std::atomic<bool> done{false};
  g.Go([&](const Context& ctx) {
    ctx.Wait();
    done = true;
  });
  cancel();
  g.Wait();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace vyn::base
