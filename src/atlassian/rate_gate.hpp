// The wait that a rate-limited or busy Jira asked one connection for, kept
// for every connection of the run: a 429 or 503 with its Retry-After sets a
// time before which no connection sends, so that while one worker waits the
// others do not go on asking a site that said it is overloaded.
#pragma once

#include <chrono>
#include <mutex>

namespace staffsync::atlassian {

class RateGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Holds back every request until `until`; an earlier time than the one
  // already set changes nothing.
  void HoldUntil(Clock::time_point until);
  // The time before which no request may go out; the clock's epoch when no
  // wait was ever asked for.
  Clock::time_point NotBefore() const;

 private:
  mutable std::mutex mu_;
  Clock::time_point notBefore_{};
};

}  // namespace staffsync::atlassian
