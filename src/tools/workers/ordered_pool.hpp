// Work over a list by several threads whose results are taken in the list's
// order: item i is finished (on the calling thread) only once every item
// before it has been, whatever order the workers end them in.
#pragma once

#include <cstddef>
#include <functional>

namespace staffsync::tools {

struct OrderedWork {
  // Whether item `index` may be started; asked once per item, in the list's
  // order, before it starts. The first "no" starts nothing more. Empty: yes.
  std::function<bool(std::size_t index)> mayStart;
  // Handles item `index` on worker `worker` (0 to workers - 1). With one
  // worker it runs on the calling thread; otherwise on the worker's thread.
  std::function<void(std::size_t index, std::size_t worker)> run;
  // Called on the calling thread once item `index` has started and every
  // item before it is finished, while `index` may still be running: from
  // then on nothing before it holds it back. Empty: not called. Not called
  // with one worker.
  std::function<void(std::size_t index)> lead;
  // Called on the calling thread for every started item in the list's order,
  // once it and every item before it have run. Empty: not called.
  std::function<void(std::size_t index)> finish;
};

// Runs the items 0 to count - 1 with `workers` threads (at most one per item;
// 0 counts as 1). With one worker each item is asked, run and finished in
// turn on the calling thread. The items started are always the first ones of
// the list: once mayStart says no, the items under way run to their end and
// are finished, and no other is started. Returns when every started item is
// finished and the threads have ended; the result is how many were started.
std::size_t RunInOrder(std::size_t count, std::size_t workers, const OrderedWork& work);

}  // namespace staffsync::tools
