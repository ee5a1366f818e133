/*
 * Line-oriented I/O over non-blocking TCP sockets, bounded by a steady-clock deadline. DialTcp
 * resolves the host, tries each returned address in order, and wraps the first connected socket in
 * a TcpConnection, which owns the descriptor and closes it. Every wait goes through WaitFor, so
 * sending, receiving and connecting all stop once the deadline passes. A time-out is reported with
 * kTimeoutText, which IsTimeout recognises by the root error's text.
 */
#include "tools/email/connection.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tools/system_error.hpp"

namespace staffsync::tools::email {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

// Milliseconds left until `deadline`, at least 0.
int Remaining(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Clamped to a billion milliseconds so the count fits the int timeout of poll. A past deadline
  // gives 0, which makes poll only check readiness.
  return left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count());
}

// Waits for `events` on `fd`. Returns 1 when ready, 0 on time-out, -1 with errno set.
int WaitFor(int fd, short events, Deadline deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, Remaining(deadline));
    // An interrupted poll is retried with the time left recomputed, so signals do not extend the
    // deadline.
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

class TcpConnection : public Connection {
 public:
  TcpConnection(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  ~TcpConnection() override { ::close(fd_); }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  Status Write(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal. A
      // partial send drops only the bytes sent and loops.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int r = WaitFor(fd_, POLLOUT, deadline);
        if (r == 0) return Fail(std::string(kTimeoutText));
        if (r < 0) return Fail(PosixError("poll", peer_, errno));
        continue;
      }
      return Fail(PosixError("write", peer_, errno));
    }
    return {};
  }

  Result<std::string> ReadLine(Deadline deadline) override {
    while (true) {
      // Bytes read past a newline stay in buffer_ for the next call. A line ends at LF, and one
      // trailing CR is removed.
      std::size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Checked only when no complete line is buffered, so the buffer may exceed kMaxLine by up to
      // one 4096-byte read before this fails.
      if (buffer_.size() > kMaxLine) return Fail("server reply line too long");
      int r = WaitFor(fd_, POLLIN, deadline);
      if (r == 0) return Fail(std::string(kTimeoutText));
      if (r < 0) return Fail(PosixError("poll", peer_, errno));
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        // Readiness from poll can still be followed by EAGAIN; looping waits again.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return Fail(PosixError("read", peer_, errno));
      }
      if (n == 0) return Fail("connection closed by server");
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string peer_;
  std::string buffer_;
};

}  // namespace

bool IsTimeout(const Error& error) { return error.Root().Text() == kTimeoutText; }

Result<std::unique_ptr<Connection>> DialTcp(const std::string& host, int port, Deadline deadline) {
  std::string peer = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return Fail("lookup " + host + ": " + ::gai_strerror(rc));
  }
  Error last("connect " + peer + ": no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = PosixError("socket", peer, errno);
      continue;
    }
    int err = 0;
    // The socket is non-blocking, so connect normally returns EINPROGRESS. Completion shows as
    // writability, and SO_ERROR then holds the outcome, which is 0 on success.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS || err == EINTR) {
        int r = WaitFor(fd, POLLOUT, deadline);
        // A time-out ends the whole dial without trying later addresses, because they all share
        // one deadline.
        if (r == 0) {
          ::close(fd);
          ::freeaddrinfo(list);
          return Fail(std::string(kTimeoutText));
        }
        socklen_t len = sizeof err;
        if (r < 0) {
          err = errno;
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        }
      }
    }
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
