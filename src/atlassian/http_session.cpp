// One hop on libcurl. One easy handle per connection serves every request, so
// an open connection (and its TLS session) is reused from one request to the
// next. Redirects are not followed here (send_request.cpp does, so that the
// token goes only where it may and a write is never turned into a GET).
//
// Each request goes out once. libcurl sends a request again on a new
// connection when a reused one closes after the request went out and before
// any answer; for a POST or PUT the body is handed over through a read
// callback whose seek callback refuses to rewind a body already sent unless an
// answer has arrived, so libcurl fails that exchange instead of repeating a
// create or a group step that Jira may already have carried out.
//
// Time limits: the hop as a whole, the wait for the answer included, is
// bounded by the `limit` it is given (CURLOPT_TIMEOUT_MS). Within it,
// connection set-up gives up after 30 s, and the TLS handshake after 10 s: the
// handshake's start and end are watched through an info callback on the
// SSL_CTX from the progress callback, which libcurl calls at least about once
// a second.
#include "atlassian/http_session.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "atlassian/proxy_address.hpp"
#include "tools/text.hpp"

namespace staffsync::atlassian {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kConnectTimeout{30'000};
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// Jira's access log names the client by it.
constexpr const char* kUserAgent = "staffsync/" STAFFSYNC_VERSION;

std::string env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return "";
}

int handshakeIndex() {
  static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string trimmed(std::string_view s) { return std::string(tools::TrimSpace(s)); }

// A part of a parsed address, or "" when it has none.
std::string urlPart(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out = value;
  curl_free(value);
  return out;
}

}  // namespace

Result<Target> Target::Parse(const std::string& address) {
  std::shared_ptr<CURLU> handle(curl_url(), curl_url_cleanup);
  if (!handle) return Fail(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  // Another scheme parses too: the caller names it in its own words.
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    return Fail(curl_url_strerror(code));
  }
  Target target;
  target.address_ = urlPart(handle.get(), CURLUPART_URL);
  target.scheme_ = tools::LowerASCII(urlPart(handle.get(), CURLUPART_SCHEME));
  std::string host = tools::LowerASCII(urlPart(handle.get(), CURLUPART_HOST));
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  target.host_ = std::move(host);
  const std::string port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  target.port_ = port.empty() ? 0 : std::strtol(port.c_str(), nullptr, 10);
  target.handle_ = std::move(handle);
  return target;
}

HttpSession::HttpSession() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  handle_ = curl_easy_init();
  // Read once, like the proxy settings of most HTTP clients.
  httpsProxy_ = env("HTTPS_PROXY", "https_proxy");
  httpProxy_ = env("HTTP_PROXY", "http_proxy");
  noProxy_ = env("NO_PROXY", "no_proxy");
  caFile_ = env("SSL_CERT_FILE", "SSL_CERT_FILE");
  caDir_ = env("SSL_CERT_DIR", "SSL_CERT_DIR");
}

HttpSession::~HttpSession() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

size_t HttpSession::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* session = static_cast<HttpSession*>(self);
  const size_t length = size * count;
  std::string_view line(data, length);
  Answer& answer = *session->current_;
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer too): start afresh.
    session->answered_ = true;
    answer.Headers.clear();
    const auto space = line.find(' ');
    answer.StatusLine = space == std::string_view::npos ? "" : trimmed(line.substr(space + 1));
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    answer.Headers.emplace_back(std::string(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return length;
}

// A body past kMaxAnswerBody ends the transfer (libcurl then fails it with
// CURLE_WRITE_ERROR); what came so far is dropped.
size_t HttpSession::onBody(char* data, size_t size, size_t count, void* self) {
  auto* session = static_cast<HttpSession*>(self);
  const size_t length = size * count;
  std::string& body = session->current_->Body;
  if (length > kMaxAnswerBody - body.size()) {
    session->bodyTooLarge_ = true;
    std::string().swap(body);
    return CURL_WRITEFUNC_ERROR;
  }
  body.append(data, length);
  return length;
}

size_t HttpSession::onRead(char* buffer, size_t size, size_t count, void* self) {
  auto* session = static_cast<HttpSession*>(self);
  const std::size_t n = std::min(size * count, session->upload_.size() - session->uploaded_);
  std::memcpy(buffer, session->upload_.data() + session->uploaded_, n);
  session->uploaded_ += n;
  return n;
}

// libcurl rewinds to send the body again: after an answer that asks for it
// (none of our requests needs one today) or to repeat the request on a new
// connection. Only a body that has not gone out, or one that was answered,
// may be sent again.
int HttpSession::onSeek(void* self, curl_off_t offset, int origin) {
  auto* session = static_cast<HttpSession*>(self);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > session->upload_.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (session->uploaded_ > 0 && !session->answered_) {
    session->rewindRefused_ = true;
    return CURL_SEEKFUNC_FAIL;
  }
  session->uploaded_ = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int HttpSession::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* session = static_cast<HttpSession*>(self);
  if (!session->handshakeRunning_) return 0;
  curl_off_t appConnect = 0;
  curl_easy_getinfo(session->handle_, CURLINFO_APPCONNECT_TIME_T, &appConnect);
  if (appConnect > 0) return 0;
  if (SteadyClock::now() - session->handshakeStart_ > kHandshakeTimeout) {
    session->handshakeTimedOut_ = true;
    return 1;
  }
  return 0;
}

CURLcode HttpSession::onSslContext(CURL*, void* sslContext, void* self) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  SSL_CTX_set_ex_data(ctx, handshakeIndex(), self);
  SSL_CTX_set_info_callback(ctx, &HttpSession::onSslInfo);
  return CURLE_OK;
}

void HttpSession::onSslInfo(const SSL* ssl, int where, int) {
  auto* session = static_cast<HttpSession*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), handshakeIndex()));
  if (session == nullptr) return;
  if ((where & SSL_CB_HANDSHAKE_START) != 0) {
    session->handshakeRunning_ = true;
    session->handshakeStart_ = SteadyClock::now();
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) session->handshakeRunning_ = false;
}

// libcurl's description, or ours where libcurl cannot know what happened; a
// failure that comes from the proxy names it. No text carries the proxy's
// user or password, whether or not the proxy was used: libcurl quotes a
// malformed proxy address whole, and its reading of NO_PROXY decides.
std::string HttpSession::describeFailure(CURLcode code, const Target& target, const std::string& proxy) {
  std::string detail;
  if (handshakeTimedOut_) {
    detail = fmt::format("the TLS handshake did not finish within {} s", kHandshakeTimeout.count());
  } else if (bodyTooLarge_) {
    detail = fmt::format("the answer's body is larger than the {} MiB staffsync accepts; it was not read further",
                         kMaxAnswerBody / (1024 * 1024));
  } else if (code == CURLE_SEND_FAIL_REWIND && rewindRefused_) {
    detail =
        "the connection closed after the request was sent and before any answer; the request was not sent again, "
        "so whether Jira carried it out is unknown";
  } else {
    const std::string summary = curl_easy_strerror(code);
    const std::string buffer = errorBuffer_;
    if (buffer.empty() || buffer == summary) {
      detail = summary;
    } else if (buffer.find(summary) != std::string::npos) {
      detail = buffer;
    } else {
      detail = summary + ": " + buffer;
    }
  }
  if (proxy.empty()) return detail;
  detail = HideProxyCredentials(std::move(detail), proxy);
  if (ProxyExempt(target.Host(), noProxy_)) return detail;
  long connectCode = 0;
  curl_easy_getinfo(handle_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  long proxyVerify = 0;
  curl_easy_getinfo(handle_, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxyVerify);
  const bool fromProxy = code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT ||
                         code == CURLE_PROXY || (connectCode != 0 && connectCode != 200) || proxyVerify != 0 ||
                         detail.find("proxy") != std::string::npos || detail.find("Proxy") != std::string::npos;
  if (!fromProxy) return detail;
  std::string where = "proxy " + ProxyWithoutCredentials(proxy);
  if (connectCode != 0 && connectCode != 200) where += fmt::format(" refused the tunnel with {}", connectCode);
  return where + ": " + detail;
}

Hop HttpSession::Perform(const std::string& method, const Target& target, const std::optional<std::string>& body,
                         const std::string* token, std::chrono::milliseconds limit, bool fresh) {
  Hop hop;
  CURL* h = handle_;
  if (h == nullptr) {
    hop.Code = CURLE_FAILED_INIT;
    hop.Detail = curl_easy_strerror(CURLE_FAILED_INIT);
    return hop;
  }
  // Reset keeps the open connections, the TLS session cache and the DNS cache.
  curl_easy_reset(h);
  errorBuffer_[0] = '\0';
  current_ = &hop.Reply;
  upload_ = body ? std::string_view(*body) : std::string_view();
  uploaded_ = 0;
  answered_ = false;
  rewindRefused_ = false;
  bodyTooLarge_ = false;
  handshakeRunning_ = false;
  handshakeTimedOut_ = false;
  if (limit < std::chrono::milliseconds(1)) limit = std::chrono::milliseconds(1);

  curl_easy_setopt(h, CURLOPT_CURLU, target.Handle());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  // HTTP/1.1 keeps the reason phrase that the status line text needs.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(limit, kConnectTimeout).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  const std::string& proxy = target.Scheme() == "https" ? httpsProxy_ : httpProxy_;
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy_.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, caFile_.c_str());
  }
  if (!caDir_.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, caDir_.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, caDir_.c_str());
  }
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &HttpSession::onSslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpSession::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpSession::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpSession::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);

  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string authHeader;
  if (token != nullptr) {
    authHeader = "Authorization: Bearer " + *token;
    headers = curl_slist_append(headers, authHeader.c_str());
  }
  headers = curl_slist_append(headers, "Accept:");  // libcurl would add "Accept: */*"
  headers = curl_slist_append(headers, "Expect:");  // send the body without waiting for 100
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The body stays with the caller until the exchange ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &HttpSession::onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, this);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &HttpSession::onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, this);
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const auto started = SteadyClock::now();
  hop.Code = curl_easy_perform(h);
  const auto elapsed = SteadyClock::now() - started;
  curl_slist_free_all(headers);
  current_ = nullptr;
  hop.Sent = uploaded_ > 0;

  if (hop.Code != CURLE_OK) {
    hop.Detail = describeFailure(hop.Code, target, proxy);
    hop.RewindRefused = hop.Code == CURLE_SEND_FAIL_REWIND && rewindRefused_;
    hop.TimedOut = handshakeTimedOut_ || hop.Code == CURLE_OPERATION_TIMEDOUT;
    // libcurl's timer fires within a few milliseconds of the limit.
    hop.WholeLimit = hop.Code == CURLE_OPERATION_TIMEDOUT && elapsed + std::chrono::milliseconds(50) >= limit;
    return hop;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.Reply.Status);
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    hop.Location = location;
  }
  return hop;
}

}  // namespace staffsync::atlassian
