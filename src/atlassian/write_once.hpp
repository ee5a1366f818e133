// A write that lands exactly once. When a create, an update or a group add
// ends without an answer (its error is of kind kUnknownOutcome: the
// connection closed after the request went out, or the request time limit
// passed), Jira is read back: a write it shows carried out is a success; one
// it does not show is sent once more; and one whose outcome stays unknown
// after that (or whose read-back fails) is a failed step of kind
// kUnknownOutcome. Never more than one extra attempt.
#pragma once

#include <functional>
#include <optional>

#include "atlassian/connection.hpp"
#include "atlassian/directory.hpp"
#include "tools/error.hpp"

namespace staffsync::atlassian {

struct WriteSteps {
  // Sends the write once; `again` for the one re-send, which goes over a new
  // connection (Request::FreshConnection).
  std::function<Exchange(bool again)> Send;
  // Reads the account back (the lookup with its groups).
  std::function<Result<std::optional<Account>>()> ReadBack;
  // Whether the account as read back shows the write carried out.
  std::function<bool(const Account&)> Shows;
  // Told just before the one re-send.
  std::function<void()> OnResend;
};

struct WriteOutcome {
  // The last exchange sent; meaningful when neither of the two below is set.
  Exchange Last;
  // The account as read back when that showed the write carried out.
  std::optional<Account> Confirmed;
  // The failure, of kind kUnknownOutcome, when the outcome stayed unknown.
  std::optional<Error> Unsettled;
};

// Sends the write and settles a lost answer as described above. A re-send
// that is answered with a failure is read back once more, since the first
// write may have landed while it was on its way (a create then meets "name
// in use").
WriteOutcome SendExactlyOnce(const WriteSteps& steps);

}  // namespace staffsync::atlassian
