// Start-up of the service, the stop watcher and the error-line filter of the HTTP servers.
#pragma once
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "server/config.hpp"

namespace tandem {

// The writer behind both HTTP servers' error lines: drops TLS handshake and connection noise
// unless full logging is on.
class FilteredStderr {
 public:
  explicit FilteredStderr(bool fullLog) : fullLog_(fullLog) {}
  // Whether the line would be dropped.
  bool drops(std::string_view line) const;
  // Writes the line to standard error unless it is dropped.
  void write(std::string_view line) const;

 private:
  const bool fullLog_;
};

// Runs the service until a signal stops it; returns the error that ended the WebSocket server.
Status run(const Config& config, const std::string& programDir);

}  // namespace tandem
