/*
 * Implements Connection on a non-blocking POSIX socket. DialTcp resolves the host, connects to
 * each address in turn and wraps the first success in a TcpConnection. Every blocking step waits
 * in poll for the milliseconds left until the caller's absolute deadline, so one deadline bounds a
 * whole run of reads and writes. Reads collect in buffer_ and ReadLine cuts lines from it. Once
 * StartTls succeeds, ssl_ is set and Write and ReadLine go through SSL_write and SSL_read on the
 * same descriptor instead of send and recv.
 */
#include "tools/email/smtp/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tools/system_error.hpp"

namespace staffsync::tools::email {

namespace {

// Bounds buffer_ while no line feed has arrived. The check runs before each read, so buffer_ can
// exceed it by up to one 4096-byte read.
constexpr std::size_t kMaxLine = 64 * 1024;

// Milliseconds left until `deadline`, at least 0.
int remaining(Deadline deadline) {
  // A passed deadline gives 0, which makes poll return at once; longer spans are capped at 1e9 ms
  // so the value fits poll's int argument.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count());
}

// Waits for `events` on `fd`. Returns 1 when ready, 0 on time-out, -1 with errno set.
int waitFor(int fd, short events, Deadline deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    // After EINTR the loop recomputes the time left, so interruptions do not stretch the deadline.
    int r = ::poll(&p, 1, remaining(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// The reason of the last OpenSSL failure, or `fallback` when it left none.
std::string sslReason(std::string_view fallback) {
  // ERR_get_error takes the earliest queued error; clearing the rest keeps stale entries from
  // being reported by a later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : std::string(fallback);
}

bool isIpAddress(const std::string& host) {
  // The buffer only needs room for an in6_addr; the parsed bytes are discarded and only the result
  // counts.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class TcpConnection : public Connection {
 public:
  // Takes ownership of `fd`, which DialTcp opened non-blocking. `peer` is the "host:port" text
  // used in error messages.
  TcpConnection(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  ~TcpConnection() override {
    // SSL_free does not close the descriptor given by SSL_set_fd, so the socket is closed
    // separately.
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  Status Write(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      // Each call may send only part of the data. The loop moves past what went out and keeps the
      // same deadline.
      auto n = ssl_ != nullptr ? writeTls(data, deadline) : writePlain(data, deadline);
      if (!n) return std::unexpected(std::move(n.error()));
      data.remove_prefix(*n);
    }
    return {};
  }

  Result<std::string> ReadLine(Deadline deadline) override {
    while (true) {
      std::size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        // Bytes after the line feed stay in buffer_ for the next call. For example, a buffer
        // holding "250 ok\r\n220" gives "250 ok" and keeps "220".
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buffer_.size() > kMaxLine) return Fail("server reply line too long");
      char buf[4096];
      auto n = ssl_ != nullptr ? readTls(buf, sizeof buf, deadline) : readPlain(buf, sizeof buf, deadline);
      if (!n) return std::unexpected(std::move(n.error()));
      buffer_.append(buf, *n);
    }
  }

  Status StartTls(const std::string& serverName, Deadline deadline) override {
    if (ssl_ != nullptr) return Fail("TLS is already in use");
    // Anything the server sent before the handshake did not come over TLS
    // and must not be read as if it had.
    if (!buffer_.empty()) return Fail("the server sent data ahead of the TLS handshake");
    // Clears leftover errors so that sslReason reports only failures of this set-up.
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return Fail("TLS set-up: " + sslReason("no context"));
    // Refuses TLS 1.0 and 1.1 handshakes.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // The system's trust store; OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR in its place.
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return Fail("TLS set-up: cannot load the trust store: " + sslReason("unknown reason"));
    }
    // With SSL_VERIFY_PEER the handshake itself fails when the chain does not verify, so a
    // rejected certificate never yields an open TLS stream.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // The SSL object keeps its own reference to the context, so freeing `ctx` when this function
    // returns leaves the session usable. On any later failure ssl_ stays set and the destructor
    // frees it.
    ssl_ = SSL_new(ctx.get());
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return Fail("TLS set-up: " + sslReason("no session"));
    // An IP literal is matched against the certificate's address entries and sent without SNI,
    // which carries host names only. A host name goes into both SNI and the name check.
    if (isIpAddress(serverName)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName.c_str()) != 1) {
        return Fail("TLS set-up: " + sslReason("bad address"));
      }
    } else if (SSL_set_tlsext_host_name(ssl_, serverName.c_str()) != 1 ||
               SSL_set1_host(ssl_, serverName.c_str()) != 1) {
      return Fail("TLS set-up: " + sslReason("bad host name"));
    }
    while (true) {
      // On the non-blocking socket, SSL_connect reports WANT_READ or WANT_WRITE whenever it must
      // wait. The loop polls for that direction and calls it again until the handshake completes
      // or the deadline passes.
      int rc = SSL_connect(ssl_);
      if (rc == 1) return {};
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        int r = waitFor(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (r == 0) return Fail(TimeoutError());
        if (r < 0) return Fail(PosixError("poll", peer_, errno));
        continue;
      }
      // The verify result is checked before the other causes, so a rejected certificate is
      // reported by its reason rather than as a generic failure.
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        return Fail(fmt::format("TLS handshake with {}: the server's certificate is not trusted: {}", peer_,
                                X509_verify_cert_error_string(verify)));
      }
      // SYSCALL with an empty error queue means the socket ended mid-handshake.
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return Fail(fmt::format("TLS handshake with {}: the server closed the connection", peer_));
      }
      return Fail(fmt::format("TLS handshake with {}: {}", peer_, sslReason("failed")));
    }
  }

 private:
  Result<std::size_t> writePlain(std::string_view data, Deadline deadline) {
    while (true) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      // The send buffer is full: the loop waits until the socket accepts more, then retries the
      // same bytes.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int r = waitFor(fd_, POLLOUT, deadline);
        if (r == 0) return Fail(TimeoutError());
        if (r < 0) return Fail(PosixError("poll", peer_, errno));
        continue;
      }
      return Fail(PosixError("write", peer_, errno));
    }
  }

  Result<std::size_t> readPlain(char* buf, std::size_t size, Deadline deadline) {
    while (true) {
      // poll runs before recv, so a silent server ends in a time-out rather than a spin on EAGAIN.
      int r = waitFor(fd_, POLLIN, deadline);
      if (r == 0) return Fail(TimeoutError());
      if (r < 0) return Fail(PosixError("poll", peer_, errno));
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return Fail(PosixError("read", peer_, errno));
      }
      if (n == 0) return Fail("connection closed by server");
      return static_cast<std::size_t>(n);
    }
  }

  // Waits as OpenSSL asks after a read or write that could not go on; an
  // error for anything other than "wait and retry".
  Status waitTls(int rc, Deadline deadline, std::string_view op) {
    // SSL_get_error reads the thread's error queue and errno, which is why writeTls and readTls
    // clear both before each call.
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      int r = waitFor(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (r == 0) return Fail(TimeoutError());
      if (r < 0) return Fail(PosixError("poll", peer_, errno));
      return {};
    }
    if (err == SSL_ERROR_ZERO_RETURN) return Fail("connection closed by server");
    // OpenSSL reports an OS failure as SYSCALL with no queued error. A zero errno or a
    // non-negative rc means the peer ended the stream without a TLS close.
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      if (errno != 0 && rc < 0) return Fail(PosixError(std::string(op), peer_, errno));
      return Fail("connection closed by server");
    }
    return Fail(fmt::format("TLS {} {}: {}", op, peer_, sslReason("failed")));
  }

  Result<std::size_t> writeTls(std::string_view data, Deadline deadline) {
    while (true) {
      ERR_clear_error();
      errno = 0;
      // SSL_write takes an int length, so at most 1 MiB goes per call and Write loops over the
      // rest.
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n > 0) return static_cast<std::size_t>(n);
      if (auto waited = waitTls(n, deadline, "write"); !waited) return std::unexpected(std::move(waited.error()));
    }
  }

  Result<std::size_t> readTls(char* buf, std::size_t size, Deadline deadline) {
    while (true) {
      ERR_clear_error();
      errno = 0;
      int n = SSL_read(ssl_, buf, static_cast<int>(size));
      if (n > 0) return static_cast<std::size_t>(n);
      if (auto waited = waitTls(n, deadline, "read"); !waited) return std::unexpected(std::move(waited.error()));
    }
  }

  int fd_;
  std::string peer_;
  // Bytes read but not yet returned as a line; StartTls refuses to run while it holds any.
  std::string buffer_;
  SSL* ssl_ = nullptr;  // set once TLS has taken over the stream
};

}  // namespace

// IsTimeout recognises this error by its kind, not by its text.
Error TimeoutError() { return Error(std::string(kTimeoutText), ErrorKind::kTimeout); }

// Root() reaches the innermost error, so wrapping an error with context keeps the time-out
// detectable.
bool IsTimeout(const Error& error) { return error.Root().Kind() == ErrorKind::kTimeout; }

Result<std::unique_ptr<Connection>> DialTcp(const std::string& host, int port, Deadline deadline) {
  std::string peer = host + ":" + std::to_string(port);
  addrinfo hints{};
  // AF_UNSPEC lets the resolver return both IPv4 and IPv6 addresses, which are tried in the order
  // given.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return Fail("lookup " + host + ": " + ::gai_strerror(rc));
  }
  // Each address's failure replaces this one, so the returned error names the last address tried;
  // "no address" remains only when the list is empty.
  Error last("connect " + peer + ": no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The socket is non-blocking so that connect can be bounded by the deadline; CLOEXEC keeps it
    // out of child processes.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = PosixError("socket", peer, errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // A non-blocking connect reports EINPROGRESS, or EINTR while it still proceeds. Writability
      // then signals completion, and SO_ERROR holds the outcome, 0 on success.
      if (err == EINPROGRESS || err == EINTR) {
        int r = waitFor(fd, POLLOUT, deadline);
        // A time-out ends the whole dial at once: the deadline is shared, so later addresses would
        // have no time left.
        if (r == 0) {
          ::close(fd);
          ::freeaddrinfo(list);
          return Fail(TimeoutError());
        }
        socklen_t len = sizeof err;
        if (r < 0) {
          err = errno;
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        }
      }
    }
    // err is 0 here when connect succeeded at once or SO_ERROR reported no error.
    if (err == 0) {
      ::freeaddrinfo(list);
      return std::unique_ptr<Connection>(new TcpConnection(fd, peer));
    }
    ::close(fd);
    last = PosixError("connect", peer, err);
  }
  ::freeaddrinfo(list);
  return Fail(last);
}

}  // namespace staffsync::tools::email
