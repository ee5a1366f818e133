#include "tools/workers/ordered_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace staffsync::tools {

namespace {

std::size_t runAlone(std::size_t count, const OrderedWork& work) {
  for (std::size_t i = 0; i < count; ++i) {
    if (work.mayStart && !work.mayStart(i)) return i;
    work.run(i, 0);
    if (work.finish) work.finish(i);
  }
  return count;
}

// What the workers and the calling thread share; every field under `mu`.
struct Board {
  std::mutex mu;
  std::condition_variable changed;
  std::size_t next = 0;      // the next item to start
  bool closed = false;       // mayStart said no: nothing more starts
  std::vector<char> done;    // per item: it has run
};

void work(Board& board, std::size_t count, std::size_t worker, const OrderedWork& w) {
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard lock(board.mu);
      if (board.closed || board.next == count) return;
      // Asked under the lock, so that items start in the list's order and a
      // "no" holds for every worker.
      if (w.mayStart && !w.mayStart(board.next)) {
        board.closed = true;
        board.changed.notify_all();
        return;
      }
      index = board.next++;
      board.changed.notify_all();
    }
    w.run(index, worker);
    std::lock_guard lock(board.mu);
    board.done[index] = 1;
    board.changed.notify_all();
  }
}

}  // namespace

std::size_t RunInOrder(std::size_t count, std::size_t workers, const OrderedWork& w) {
  workers = std::min(std::max<std::size_t>(workers, 1), count);
  if (workers <= 1) return runAlone(count, w);

  Board board;
  board.done.assign(count, 0);
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads.emplace_back([&board, count, i, &w] { work(board, count, i, w); });
  }

  std::size_t finished = 0;
  std::size_t led = count;  // the item last handed to lead
  std::unique_lock lock(board.mu);
  for (;;) {
    if (finished < board.next && board.done[finished]) {
      const std::size_t index = finished++;
      lock.unlock();
      if (w.finish) w.finish(index);
      lock.lock();
      continue;
    }
    if (finished < board.next && led != finished) {
      led = finished;
      lock.unlock();
      if (w.lead) w.lead(led);
      lock.lock();
      continue;
    }
    if (finished == board.next && (board.closed || board.next == count)) break;
    board.changed.wait(lock);
  }
  const std::size_t started = board.next;
  lock.unlock();
  threads.clear();  // joins
  return started;
}

}  // namespace staffsync::tools
