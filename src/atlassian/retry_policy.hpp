// When a busy or rate-limited Jira is asked again. Jira Data Center answers
// 429 when its rate limit is reached and a node or the proxy in front of it
// answers 503 while it starts or is overloaded; neither has acted on the
// request, so it may be sent again. Every other answer is final.
//
// The bound: at most kMaxRetries further attempts, each after the wait that
// Retry-After asks for (delta seconds or an HTTP date), kDefaultWait when the
// header is absent or unreadable. A wait longer than kMaxWait is not made:
// the exchange fails at once, naming the status and the wait asked for, so an
// unattended run never hangs for long on one request.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>

namespace staffsync::atlassian {

inline constexpr int kMaxRetries = 3;
inline constexpr std::chrono::seconds kMaxWait{30};
inline constexpr std::chrono::seconds kDefaultWait{2};

// True for the statuses that are asked again: 429 and 503.
bool RetriedStatus(long status);

// The wait that a Retry-After value asks for, measured from `now`: the delta
// seconds, or the time until the HTTP date (zero when it has passed).
// kDefaultWait for an empty or unreadable value.
std::chrono::seconds RetryAfterWait(std::string_view value, std::time_t now);

}  // namespace staffsync::atlassian
