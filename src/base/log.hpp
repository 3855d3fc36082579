// The two process-wide loggers: one line per call, one write per line, under the logger's lock.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tandem {

class LineLogger {
 public:
  explicit LineLogger(int fd) : fd_(fd) {}

  // Writes `text` with a line feed added when it does not end in one.
  void print(std::string_view text);
  template <class... Args>
  void printf(fmt::format_string<Args...> f, Args&&... args) {
    print(fmt::format(f, std::forward<Args>(args)...));
  }
  // Tests capture the lines instead of writing them; an empty function restores the stream.
  void setSink(std::function<void(std::string_view)> sink);

 private:
  const int fd_;
  std::mutex lock_;
  std::function<void(std::string_view)> sink_;  // guarded by lock_
};

// Standard output: usage, version, start-up and stop lines, console and MCP lines.
LineLogger& infoLogger();
// Standard error: every failure line.
LineLogger& errorLogger();

// Writes all of `data` to `fd`, retrying short writes; returns false on failure.
bool writeAll(int fd, std::string_view data);

// Flushes both streams and ends the process at once, without running static destructors under
// live threads.
[[noreturn]] void exitProcess(int code);
// errorLogger, then exit code 1.
[[noreturn]] void fatal(std::string_view text);

}  // namespace tandem
