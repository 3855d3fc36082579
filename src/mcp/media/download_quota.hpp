// The per-session quota of media downloads: starts within a minute and the block after a penalised failure.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tandem {

using McpMediaClock = std::chrono::steady_clock;

// The quota record of one MCP session.
struct McpMediaDownloadSession {
  std::vector<McpMediaClock::time_point> downloads;  // start times, oldest first
  McpMediaClock::time_point blockedUntil{};          // the zero time when never blocked
};

// The quota of all sessions. Each method holds the lock for its whole run and calls nothing
// that waits.
class McpMediaDownloadStore {
 public:
  static constexpr std::chrono::seconds window{60};
  static constexpr std::chrono::seconds penalty{30};

  void setLimit(int64_t n);
  // A refusal, or none: a permitted download is counted at once.
  Status permit(const std::string& sessionId, McpMediaClock::time_point now);
  // Blocks the session until now plus the penalty; returns the penalty.
  std::chrono::seconds fail(const std::string& sessionId, McpMediaClock::time_point now);
  // Drops the session's record (the session ended).
  void forget(const std::string& sessionId);
  size_t sessionCount() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, McpMediaDownloadSession> sessions_;  // guarded by lock_
  int64_t limit_ = 180;                                      // guarded by lock_
};

// The start times less than `window` old at `now`, in their order.
std::vector<McpMediaClock::time_point> mcpMediaDownloadsWithin(const std::vector<McpMediaClock::time_point>& starts,
                                                              McpMediaClock::time_point now,
                                                              std::chrono::nanoseconds window);

}  // namespace tandem
