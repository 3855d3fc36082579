// Small helpers shared by the unit tests: a temporary folder, captured log lines, file contents.
#pragma once
#include <stdlib.h>

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace tandem::testutil {

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
struct TempDir {
  std::string path;
  explicit TempDir(std::string_view prefix = "tandem-test") {
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    path = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// The whole content of a file ("" when it cannot be read), and a file written anew.
inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void writeText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Captures what loggers write while it lives, one entry per line. As written (time stamp and
// line feed included), or as text: without the "YYYY-MM-DD hh:mm:ss " stamp and trailing line
// feeds of the MCP log lines.
class LogLines {
 public:
  enum class Form { asWritten, text };
  explicit LogLines(Form form = Form::asWritten,
                    std::initializer_list<LineLogger*> loggers = {&infoLogger()})
      : form_(form), loggers_(loggers) {
    for (auto* logger : loggers_) logger->setSink([this](std::string_view line) { add(line); });
  }
  ~LogLines() {
    for (auto* logger : loggers_) logger->setSink({});
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Every line so far.
  std::vector<std::string> lines() {
    std::scoped_lock l(lock_);
    return lines_;
  }
  // The lines since the last call.
  std::vector<std::string> take() {
    std::scoped_lock l(lock_);
    return std::exchange(lines_, {});
  }
  // Whether a line so far satisfies `match`.
  bool any(const std::function<bool(const std::string&)>& match) {
    std::scoped_lock l(lock_);
    return std::any_of(lines_.begin(), lines_.end(), match);
  }
  // Waits until a line satisfies `match` (the test's own time-out ends a wait that never ends).
  void waitFor(const std::function<bool(const std::string&)>& match) {
    std::unique_lock l(lock_);
    changed_.wait(l, [&] { return std::any_of(lines_.begin(), lines_.end(), match); });
  }

 private:
  void add(std::string_view line) {
    std::string text(line);
    if (form_ == Form::text) {
      while (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.size() > 20) text = text.substr(20);
    }
    {
      std::scoped_lock l(lock_);
      lines_.push_back(std::move(text));
    }
    changed_.notify_all();
  }

  const Form form_;
  const std::vector<LineLogger*> loggers_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The local time zone set to `tz` while it lives, and back to the one before at the end of the scope.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* was = getenv("TZ")) before_ = was;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (before_)
      setenv("TZ", before_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> before_;
};

// The MCP log's lines as text.
struct McpLines : LogLines {
  McpLines() : LogLines(Form::text) {}
};

}  // namespace tandem::testutil
