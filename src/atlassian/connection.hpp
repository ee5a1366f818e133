// The request layer: the connection to one Jira site. It holds the site
// address and the personal access token, forms REST requests with JSON
// bodies, sends each once over HTTP or HTTPS (asking again only after a 429 or
// 503, see retry_policy.hpp) within the request time limit, judges the answer
// by its status and folds Jira's error replies into texts (error_reply.hpp).
// It logs nothing itself: a retry is reported to the caller's notice.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atlassian/json_body.hpp"
#include "atlassian/rate_gate.hpp"
#include "atlassian/url.hpp"
#include "tools/error.hpp"

namespace staffsync::atlassian {

// An answer of the site as this layer hands it on.
struct Answer {
  long Status = 0;
  std::string StatusLine;  // the code, a blank and the reason phrase: "404 Not Found"
  std::vector<std::pair<std::string, std::string>> Headers;  // as received, in order
  std::string Body;
  // True once the body has been decoded as a record: it cannot be read again.
  bool BodyUsedUp = false;
  // The address that gave this answer, as sent, and how many redirects led
  // there from the request's own address.
  std::string Address;
  int Redirects = 0;

  // The first header named `name` (compared without regard to case), or "".
  std::string Header(std::string_view name) const;
};

// A request ready to send.
struct Request {
  std::string Method;  // GET, POST or PUT
  Url Address;         // resolved against the site address
  std::optional<std::string> Body;  // the JSON body of a POST or PUT
  // Sent over a new connection, not one kept open: for a write sent once
  // more after its answer was lost on a connection that the peer (a proxy
  // that closes connections without saying so) may have closed.
  bool FreshConnection = false;
};

// The outcome of SendRequest: on success Reply is set and Failure is empty; on
// a status outside 2xx (or an answer refused) both are set, the failure
// carrying the HTTP status; when the exchange ended without an answer only
// Failure is set. Its kinds: kTimeout when a time limit passed; for a POST or
// PUT that had gone out, kUnknownOutcome (with kTimeout still found by Is()
// when the limit passed), since Jira may have carried it out.
struct Exchange {
  std::optional<Answer> Reply;
  std::optional<Error> Failure;

  bool Ok() const { return !Failure.has_value(); }
};

class HttpSession;  // the libcurl handle; one per connection, reused
class Target;       // an address as libcurl reads it

// The time limit of a request when none is given.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{120};

class JiraConnection {
 public:
  JiraConnection() = default;

  // Told, before each wait, that a request is about to be asked again.
  using RetryNotice = std::function<void(const std::string&)>;

  // Resolves `path` (which begins with "/" and may hold a query) against the
  // site address, keeping the address's path prefix. A GET carries no body.
  [[nodiscard]] Result<Request> FormRequest(std::string_view method, std::string_view path) const;
  [[nodiscard]] Result<Request> FormRequest(std::string_view method, std::string_view path, const User& body) const;
  [[nodiscard]] Result<Request> FormRequest(std::string_view method, std::string_view path, const GroupMember& body) const;

  // Sends `request` once, following redirects (at most nine in a row; a
  // POST or PUT is not followed to where a 301, 302 or 303 points, and no
  // request is followed from https to http: either fails the exchange with
  // the answer handed back). The token goes only to the site's host, over
  // the site's own scheme and port or over https. A 429 or 503 is asked
  // again within the bound of retry_policy.hpp, `onRetry` told before each
  // wait. With `expectRecord` the body of a 2xx answer must decode as one
  // JSON object; otherwise the exchange fails with a text naming the decoding
  // fault and the answer's body is marked used up.
  //
  // The whole call, redirects, retries and the waits between them included,
  // ends within the connection's time limit: a hop still under way when it
  // passes fails like a connection fault whose text gives the limit, and a
  // wait that would end past it is not made.
  Exchange SendRequest(const Request& request, bool expectRecord, const RetryNotice& onRetry = {});

  // Replaces the wait before a retry (tests record it instead of sleeping).
  void SetSleep(std::function<void(std::chrono::seconds)> sleep) { sleep_ = std::move(sleep); }

  // Shares `gate` with the run's other connections: before each attempt
  // this connection waits until the gate's time (within the request's time
  // limit), and a 429 or 503 that it asks again after holds the gate for the
  // wait it makes. Without a gate only this connection waits.
  void SetGate(std::shared_ptr<RateGate> gate) { gate_ = std::move(gate); }

 private:
  Exchange followRedirects(const Request& request, bool expectRecord, std::chrono::steady_clock::time_point deadline);
  // Waits until the gate lets requests out, or until `deadline`; not when the
  // gate's time is no later than `waited`, the end of this request's own wait.
  void waitForGate(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point waited);

  friend Result<JiraConnection> NewJiraConnection(std::string_view address, std::string token,
                                                  std::chrono::seconds requestTimeout);

  Url base_;
  // The site address as libcurl reads it, for where the token may go: read
  // on the first request (null when libcurl cannot read it), not per request.
  std::shared_ptr<const Target> site_;
  bool siteRead_ = false;
  std::string token_;  // never logged, never put into an error text
  // Made on the first request; copies of a connection share it.
  std::shared_ptr<HttpSession> session_;
  std::function<void(std::chrono::seconds)> sleep_;  // empty: sleep for real
  std::shared_ptr<RateGate> gate_;                   // shared by the run's connections; may be null
  std::chrono::seconds timeout_ = kDefaultRequestTimeout;
};

// Makes the connection from the site address, the token and the time limit
// of each request (at least a second; a smaller value counts as one). Fails
// only when the address (with "/" appended unless present) does not parse;
// the error text is the parser's. Nothing is sent.
[[nodiscard]] Result<JiraConnection> NewJiraConnection(std::string_view address, std::string token,
                                                       std::chrono::seconds requestTimeout = kDefaultRequestTimeout);

}  // namespace staffsync::atlassian
