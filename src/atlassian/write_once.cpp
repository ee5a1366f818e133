/*
 * Runs one write through the four callbacks of WriteSteps. WriteOutcome.Last holds the latest
 * answer, and Confirmed or Unsettled records how a lost answer was settled. The loop sends at most
 * twice. A second lost answer goes back to a read-back, and the resent flag then turns a write
 * still not shown into Unsettled instead of a third send.
 */
#include "atlassian/write_once.hpp"

#include "atlassian/error_reply.hpp"

namespace staffsync::atlassian {
namespace {

bool lost(const Exchange& exchange) {
  return exchange.Failure.has_value() && exchange.Failure->Is(ErrorKind::kUnknownOutcome);
}

Error unsettled(std::string text, const Error& cause) {
  return ErrorWithCause(std::move(text), cause).WithKind(ErrorKind::kUnknownOutcome);
}

}  // namespace

WriteOutcome SendExactlyOnce(const WriteSteps& steps) {
  WriteOutcome outcome;
  outcome.Last = steps.Send(false);
  if (!lost(outcome.Last)) return outcome;
  bool resent = false;
  while (true) {
    // Dereferenced unchecked because every path into the loop has passed lost(), which requires
    // Failure to be set.
    const Error& failure = *outcome.Last.Failure;
    auto account = steps.ReadBack();
    if (!account) {
      outcome.Unsettled = unsettled(
          failure.Text() + "; reading Jira back to settle it failed as well: " + account.error().Text(), failure);
      return outcome;
    }
    // An empty read-back (no such account) counts the same as an account that does not show the
    // write.
    if (*account && steps.Shows(**account)) {
      outcome.Confirmed = std::move(**account);
      return outcome;
    }
    if (resent) {
      outcome.Unsettled = unsettled(failure.Text() +
                                        "; this was the one re-send after reading Jira back showed the request not "
                                        "carried out, and Jira still does not show it carried out",
                                    failure);
      return outcome;
    }
    if (steps.OnResend) steps.OnResend();
    outcome.Last = steps.Send(true);
    resent = true;
    if (lost(outcome.Last)) continue;
    if (outcome.Last.Ok()) return outcome;
    // Answered with a failure: the first write may have landed meanwhile.
    auto again = steps.ReadBack();
    // If this read-back fails or still does not show the write, Last keeps the re-send's failure
    // answer for the caller.
    if (again && *again && steps.Shows(**again)) outcome.Confirmed = std::move(**again);
    return outcome;
  }
}

}  // namespace staffsync::atlassian
