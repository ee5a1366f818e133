#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/workers/ordered_pool.hpp"

namespace staffsync::tools {
namespace {

using namespace std::chrono_literals;

// Items end out of order (later ones sooner), yet each is finished only once
// every earlier one has been, on the calling thread, with no more items under
// way at once than there are workers.
TEST(OrderedPool, FinishesInTheListsOrderWhateverOrderItemsEndIn) {
  for (std::size_t workers : {1u, 2u, 4u, 16u}) {
    constexpr std::size_t kItems = 40;
    std::mutex mu;
    std::vector<std::size_t> finished, led;
    std::vector<char> ran(kItems, 0);
    std::atomic<int> running = 0, most = 0;
    const auto caller = std::this_thread::get_id();
    bool finishedOnCaller = true;
    OrderedWork work;
    work.run = [&](std::size_t i, std::size_t worker) {
      EXPECT_LT(worker, workers);
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds((kItems - i) % 5));
      ran[i] = 1;
      --running;
    };
    work.lead = [&](std::size_t i) {
      std::lock_guard lock(mu);
      led.push_back(i);
    };
    work.finish = [&](std::size_t i) {
      std::lock_guard lock(mu);
      finishedOnCaller = finishedOnCaller && std::this_thread::get_id() == caller;
      EXPECT_TRUE(ran[i]) << "finished before it ran: " << i;
      finished.push_back(i);
    };
    EXPECT_EQ(RunInOrder(kItems, workers, work), kItems) << workers;
    std::vector<std::size_t> all(kItems);
    for (std::size_t i = 0; i < kItems; ++i) all[i] = i;
    EXPECT_EQ(finished, all) << workers << " workers";
    EXPECT_TRUE(finishedOnCaller) << workers;
    EXPECT_LE(most.load(), static_cast<int>(workers)) << workers;
    EXPECT_TRUE(std::is_sorted(led.begin(), led.end())) << workers;
    if (workers == 1) {
      EXPECT_TRUE(led.empty()) << "one worker leads nobody";
    }
  }
}

// The earliest item under way is led while it still runs: item 0 ends only
// once it was led, while the later items are all done.
TEST(OrderedPool, LeadsTheEarliestItemWhileItRuns) {
  std::atomic<bool> ledFirst = false;
  std::vector<std::size_t> finished;
  OrderedWork work;
  work.run = [&](std::size_t i, std::size_t) {
    if (i != 0) return;
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!ledFirst && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  };
  work.lead = [&](std::size_t i) {
    if (i == 0) ledFirst = true;
  };
  work.finish = [&](std::size_t i) { finished.push_back(i); };
  EXPECT_EQ(RunInOrder(6, 3, work), 6u);
  EXPECT_TRUE(ledFirst);
  EXPECT_EQ(finished, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

// Once mayStart says no, nothing more starts; what was started is finished,
// and the started items are the first of the list.
TEST(OrderedPool, StopsStartingAtTheFirstNo) {
  for (std::size_t workers : {1u, 3u, 8u}) {
    std::mutex mu;
    std::vector<std::size_t> asked, finished;
    std::vector<char> ran(30, 0);
    OrderedWork work;
    work.mayStart = [&](std::size_t i) {
      std::lock_guard lock(mu);
      asked.push_back(i);
      return i < 10;
    };
    work.run = [&](std::size_t i, std::size_t) {
      std::this_thread::sleep_for(1ms);
      ran[i] = 1;
    };
    work.finish = [&](std::size_t i) { finished.push_back(i); };
    EXPECT_EQ(RunInOrder(30, workers, work), 10u) << workers;
    EXPECT_EQ(finished, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << workers;
    EXPECT_EQ(std::count(ran.begin(), ran.end(), 1), 10) << workers;
    EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << workers << ": asked once each";
  }
}

}  // namespace
}  // namespace staffsync::tools
