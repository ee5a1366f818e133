/*
 * Keeps the latest hold time under a mutex for concurrent connections.
 */
#include "atlassian/rate_gate.hpp"

namespace staffsync::atlassian {

void RateGate::HoldUntil(Clock::time_point until) {
  std::lock_guard lock(mu_);
  // Only ever moves later.
  if (until > notBefore_) notBefore_ = until;
}

RateGate::Clock::time_point RateGate::NotBefore() const {
  std::lock_guard lock(mu_);
  return notBefore_;
}

}  // namespace staffsync::atlassian
