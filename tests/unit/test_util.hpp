// Small helpers shared by the unit tests: a temporary folder and captured MCP log lines.
#pragma once
#include <stdlib.h>

#include <filesystem>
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

// Captures the lines of infoLogger without their "YYYY-MM-DD hh:mm:ss " stamp while it lives.
class McpLines {
 public:
  McpLines() {
    infoLogger().setSink([this](std::string_view line) {
      std::string text(line);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      std::scoped_lock l(lock_);
      lines_.push_back(text.size() > 20 ? text.substr(20) : text);
    });
  }
  ~McpLines() { infoLogger().setSink({}); }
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

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace tandem::testutil
