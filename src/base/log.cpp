#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tandem {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void LineLogger::print(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::scoped_lock guard(lock_);
  if (sink_) {
    sink_(line);
    return;
  }
  writeAll(fd_, line);
}

void LineLogger::setSink(std::function<void(std::string_view)> sink) {
  std::scoped_lock guard(lock_);
  sink_ = std::move(sink);
}

LineLogger& infoLogger() {
  static LineLogger* logger = new LineLogger(STDOUT_FILENO);  // never destroyed: used up to _exit
  return *logger;
}

LineLogger& errorLogger() {
  static LineLogger* logger = new LineLogger(STDERR_FILENO);
  return *logger;
}

void exitProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips LeakSanitizer's check at exit; a sanitized build runs it here (a no-op unless
  // ASAN_OPTIONS asks for leak detection), reporting without changing the exit code.
  __lsan_do_recoverable_leak_check();
#endif
  ::_exit(code);
}

void fatal(std::string_view text) {
  errorLogger().print(text);
  exitProcess(1);
}

}  // namespace tandem
