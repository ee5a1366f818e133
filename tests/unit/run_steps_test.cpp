// The step book's writes: a snapshot first, then journal appends; which
// records are durable before the run goes on; one sync for many waiting
// threads; and no write once the folder's lock is lost.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/run_steps.hpp"
#include "run_fakes.hpp"

namespace staffsync::main {
namespace {

using testing::FakeState;
using tools::PendingStep;
using tools::RunState;
using tools::StepKind;
using tools::StepOutcome;
using tools::StepState;

// Bundles the fake store, run state and report that a StepBook works on, with a clock that always
// returns the same number. The members are declared in this order so that store, state and report
// exist before book is built from them.
struct Book {
  FakeState store;
  RunState state;
  tools::RunReport report;
  StepBook book{&store, state, report, [] { return std::int64_t{1750000000}; }};
};

// Looks only at the copy the fake store holds as durable, which is what a sync has taken, and not
// at what it was merely handed. The result is null before any sync. The login is always "h1".
const PendingStep* durableStep(const FakeState& store, StepKind step) {
  return store.durable ? store.durable->Find("h1", step) : nullptr;
}

// After Begin, Done and Begin, snapshots stays at 1 and saves holds two entries. The saved copy
// still equals the whole state, including the "old" step that was added before the first write. An
// explicit Save then writes a second snapshot.
TEST(StepBook, FirstWriteIsASnapshotThenChangesAreAppended) {
  Book b;
  b.state.Add({"old", StepKind::kDeactivate, StepState::kPending, 1});
  ASSERT_TRUE(b.book.Begin("h1", StepKind::kOfficeGroups));
  EXPECT_EQ(b.store.snapshots, 1);
  ASSERT_TRUE(b.book.Done("h1", StepKind::kOfficeGroups, StepOutcome::kDone));
  ASSERT_TRUE(b.book.Begin("h1", StepKind::kDefaultGroups));
  EXPECT_EQ(b.store.snapshots, 1);
  EXPECT_EQ(b.store.saves.size(), 2u);
  EXPECT_EQ(*b.store.saved, b.state) << "the appends carry every change";
  ASSERT_TRUE(b.book.Save());
  EXPECT_EQ(b.store.snapshots, 2);
}

// For each step kind, this checks whether its Begin intent is synced before Begin returns. It also
// checks whether a failure, and the second Begin and the Done after it, cause further syncs.
TEST(StepBook, WhatIsDurableBeforeTheRunGoesOn) {
  struct Case {
    StepKind step;
    bool intentDurable;
  };
  const Case cases[] = {
      {StepKind::kCreate, true},         {StepKind::kReactivate, true},   {StepKind::kWelcomeMail, true},
      {StepKind::kOfficeGroups, false},  {StepKind::kDefaultGroups, false}, {StepKind::kDeactivate, false},
  };
  for (const Case& c : cases) {
    Book b;
    // Taking the snapshot here makes the Begin below an append, so the case tests syncing and not
    // the first write.
    ASSERT_TRUE(b.book.Save());  // the run's first snapshot
    ASSERT_TRUE(b.book.Begin("h1", c.step));
    const PendingStep* intent = durableStep(b.store, c.step);
    // Only create, reactivate and welcome mail find their intent in the durable copy, and there it
    // is marked in flight.
    EXPECT_EQ(intent != nullptr && intent->State == StepState::kInFlight, c.intentDurable) << StepName(c.step);
    EXPECT_NE(b.store.saved->Find("h1", c.step), nullptr) << StepName(c.step) << ": written all the same";

    // A mail's failure and a mail's end are durable at once; the others ride.
    const int syncs = b.store.syncs;
    // The failure is marked as an unknown outcome. For the mail, the durable record goes back to
    // pending and keeps that mark in Last.
    ASSERT_TRUE(b.book.Failed("h1", c.step, Error("refused", ErrorKind::kUnknownOutcome)));
    const PendingStep* failed = durableStep(b.store, c.step);
    const bool mail = c.step == StepKind::kWelcomeMail;
    EXPECT_EQ(failed != nullptr && failed->State == StepState::kPending, mail) << StepName(c.step);
    if (mail) {
      EXPECT_TRUE(failed->Last->UnknownOutcome);
    }
    // Only the mail's failure adds a sync.
    EXPECT_EQ(b.store.syncs > syncs, mail) << StepName(c.step);
    ASSERT_TRUE(b.book.Begin("h1", c.step));
    ASSERT_TRUE(b.book.Done("h1", c.step, StepOutcome::kDone));
    if (mail) {
      EXPECT_EQ(durableStep(b.store, c.step), nullptr) << "a mail's end is durable";
    } else {
      // For example, kCreate counts syncs+1, because its second Begin syncs again, while
      // kOfficeGroups counts syncs+0. Done itself adds nothing for these kinds.
      EXPECT_EQ(b.store.syncs, syncs + (c.intentDurable ? 1 : 0)) << StepName(c.step);
    }
    // SaveChanges syncs the remaining appends, so the finished step leaves the durable copy for
    // every kind.
    ASSERT_TRUE(b.book.SaveChanges());
    EXPECT_EQ(durableStep(b.store, c.step), nullptr) << StepName(c.step) << ": a sync takes the rest";
  }
}

// A store whose sync takes a while, as a disk's does.
class SlowSync : public FakeState {
 public:
  // concurrent counts the threads inside Sync at this moment, and most keeps the highest count
  // seen.
  std::atomic<int> concurrent{0};
  std::atomic<int> most{0};
  Status Sync() override {
    const int now = ++concurrent;
    most = std::max(most.load(), now);
    // The 20 ms pause widens the window in which two syncs would overlap, if they could.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --concurrent;
    // The base fake's sync runs under mutex_, so its counters change one thread at a time.
    std::lock_guard<std::mutex> lock(mutex_);
    return FakeState::Sync();
  }

 private:
  std::mutex mutex_;
};

// Eight threads each begin and finish five creates, 40 in all, against a store whose sync is slow.
TEST(StepBook, ManyThreadsShareOneSync) {
  SlowSync store;
  RunState state;
  tools::RunReport report;
  StepBook book(&store, state, report, [] { return std::int64_t{1750000000}; });
  ASSERT_TRUE(book.Save());
  constexpr int kThreads = 8, kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string login = "h" + std::to_string(t) + "-" + std::to_string(i);
        if (!book.Begin(login, StepKind::kCreate)) ++failures;
        if (!book.Done(login, StepKind::kCreate, StepOutcome::kDone, {StepKind::kWelcomeMail})) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // A value of 1 means no two syncs ever overlapped.
  EXPECT_EQ(store.most, 1) << "one sync at a time";
  // Fewer than 40 syncs for 40 durable intents means that waiting threads were served by a shared
  // sync.
  EXPECT_LT(store.syncs, kThreads * kEach) << "a sync serves the intents written before it began";
  ASSERT_TRUE(book.SaveChanges());
  EXPECT_EQ(*store.durable, state);
  // Each of the 40 logins leaves exactly one record in the state, and one entry in the report.
  EXPECT_EQ(state.Steps.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(report.Steps.size(), static_cast<std::size_t>(kThreads * kEach));
}

// While held is true, CheckLock passes. Once it is cleared, every check fails with kLocked.
class LostLock : public FakeState {
 public:
  bool held = true;
  Status CheckLock() override {
    if (held) return {};
    return Fail(Error("lock lost", ErrorKind::kLocked));
  }
};

// The first Begin writes while the lock is held. After the lock is dropped, both a further Begin
// and a Save fail with kLocked, and the count of saves stays the same.
TEST(StepBook, NothingIsWrittenOnceTheLockIsLost) {
  LostLock store;
  RunState state;
  tools::RunReport report;
  StepBook book(&store, state, report, [] { return std::int64_t{1750000000}; });
  ASSERT_TRUE(book.Begin("h1", StepKind::kDeactivate));
  store.held = false;
  const std::size_t writes = store.saves.size();
  auto begun = book.Begin("h2", StepKind::kDeactivate);
  ASSERT_FALSE(begun.has_value());
  EXPECT_TRUE(begun.error().Is(ErrorKind::kLocked));
  EXPECT_FALSE(book.Save().has_value());
  EXPECT_EQ(store.saves.size(), writes);
}

}  // namespace
}  // namespace staffsync::main
