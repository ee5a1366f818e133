// One HTTP exchange (a hop: no redirect followed) on libcurl, and the
// addresses libcurl's own URL parser reads. Internal to the request layer:
// SendRequest (send_request.cpp) follows redirects, retries and keeps the time
// limit on top of it.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "atlassian/connection.hpp"
#include "tools/error.hpp"

namespace staffsync::atlassian {

// An absolute address as libcurl's URL parser reads it. The same parsed
// handle is given to libcurl to send the request, so one parse decides both
// where a request goes and whether the token goes with it.
class Target {
 public:
  // Fails with libcurl's description ("Bad hostname", "Port number was not a
  // decimal number between 0 and 65535", …).
  [[nodiscard]] static Result<Target> Parse(const std::string& address);

  const std::string& Address() const { return address_; }  // as libcurl writes it back
  const std::string& Scheme() const { return scheme_; }    // lower case
  const std::string& Host() const { return host_; }        // lower case, an IPv6 literal without brackets
  long Port() const { return port_; }                      // the scheme's default when none is written
  CURLU* Handle() const { return handle_.get(); }

 private:
  std::shared_ptr<CURLU> handle_;
  std::string address_, scheme_, host_;
  long port_ = 0;
};

// The outcome of one hop.
struct Hop {
  CURLcode Code = CURLE_OK;
  // The description when Code is not CURLE_OK, without proxy credentials.
  std::string Detail;
  // A time limit passed: the connection's, the TLS handshake's or the hop's
  // whole `limit` (then WholeLimit is set too).
  bool TimedOut = false;
  bool WholeLimit = false;
  // A POST or PUT whose body had gone out, at least in part: when no answer
  // came, Jira may have carried it out.
  bool Sent = false;
  // libcurl wanted to send the body again on a new connection and was
  // refused; Detail says so.
  bool RewindRefused = false;
  Answer Reply;
  std::string Location;  // the target of a redirect, resolved by libcurl
};

// The largest answer body staffsync takes: a larger one fails the exchange,
// and no more than this is ever held in memory.
inline constexpr std::size_t kMaxAnswerBody = 16u * 1024 * 1024;

class HttpSession {
 public:
  // libcurl starts with the first session, i.e. when the first request is
  // about to be sent; commands that send nothing never load it. The proxy
  // and certificate settings are read from the environment here, once.
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Sends one request and reads its answer, all within `limit`. `token`:
  // the bearer token to send, or nullptr.
  // With `fresh`, a new connection carries it.
  Hop Perform(const std::string& method, const Target& target, const std::optional<std::string>& body,
              const std::string* token, std::chrono::milliseconds limit, bool fresh);

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static size_t onRead(char* buffer, size_t size, size_t count, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static CURLcode onSslContext(CURL*, void* sslContext, void* self);
  static void onSslInfo(const SSL* ssl, int where, int ret);
  std::string describeFailure(CURLcode code, const Target& target, const std::string& proxy);

  CURL* handle_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::string httpsProxy_, httpProxy_, noProxy_, caFile_, caDir_;
  Answer* current_ = nullptr;
  // The body of the request under way, how much of it libcurl has taken, and
  // whether an answer (a status line) has come for it.
  std::string_view upload_;
  std::size_t uploaded_ = 0;
  bool answered_ = false;
  bool rewindRefused_ = false;
  bool bodyTooLarge_ = false;
  bool handshakeRunning_ = false;
  bool handshakeTimedOut_ = false;
  std::chrono::steady_clock::time_point handshakeStart_;
};

}  // namespace staffsync::atlassian
