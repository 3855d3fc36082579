// A tiny HTTP server on 127.0.0.1 for the download tests: one thread, one answer per connection.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tandem::testutil {

class LoopbackHttp {
 public:
  // Given the request's head (request line and header fields), writes the whole answer with
  // `send`; the connection closes after it.
  using Route = std::function<void(const std::string& head, const std::function<bool(std::string_view)>& send)>;

  explicit LoopbackHttp(Route route) : route_(std::move(route)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 16);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackHttp() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  uint16_t port() const { return port_; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::vector<std::string> heads() {
    std::scoped_lock l(lock_);
    return heads_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      close(fd);
    }
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::scoped_lock l(lock_);
      heads_.push_back(head);
    }
    auto send = [fd](std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };
    route_(head, send);
    shutdown(fd, SHUT_WR);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 500) <= 0 || recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
  }

  Route route_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> heads_;  // guarded by lock_
};

// The path of a request head's request line.
inline std::string requestPath(const std::string& head) {
  auto a = head.find(' ');
  auto b = head.find(' ', a + 1);
  return a == std::string::npos || b == std::string::npos ? std::string() : head.substr(a + 1, b - a - 1);
}

// A whole answer: status line, the fields and the body (Content-Length added unless `fields`
// says otherwise by holding "Content-Length" or `noLength`).
inline std::string httpAnswer(std::string_view status, std::string_view fields, std::string_view body,
                              bool noLength = false) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(fields);
  if (!noLength && fields.find("Content-Length") == std::string_view::npos)
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace tandem::testutil
