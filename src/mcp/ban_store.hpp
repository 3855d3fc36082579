// The failure counters and bans per client address, and the process-wide store of them.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "mcp/request_context.hpp"

namespace tandem {

struct McpFailedAttempt {
  int64_t count = 0;
  McpClock::time_point lastFailure;
};

struct McpBan {
  McpClock::time_point until;
  int64_t guesses = 0;  // failed links while banned
};

// What one failure did.
struct McpFailOutcome {
  int64_t count = 0;           // the counter after this failure (0 while banned)
  bool banStarted = false;     // this failure started a ban
  int64_t guesses = 0;         // failures during a running ban, this one included
  bool guessesReached = false;  // guesses reached McpFailedAttemptStore::guessLimit
  std::chrono::nanoseconds banDuration{0};  // the ban (or extension) in force
};

class McpFailedAttemptStore {
 public:
  static constexpr int64_t limit = 5;       // failures that start a ban
  static constexpr int64_t guessLimit = 3;  // failures while banned that close every connection

  // Sets the ban duration and the lifetime of a counter.
  void setBanDuration(std::chrono::nanoseconds duration);
  // What is left of the address's ban at `time`; zero when none (an ended one is deleted).
  std::chrono::nanoseconds banOf(const std::string& address, McpClock::time_point time);
  // Records one failed link of the address at `time`; an empty address records nothing.
  McpFailOutcome fail(const std::string& address, McpClock::time_point time);
  // Deletes expired counters and ended bans.
  void prune(McpClock::time_point time);
  // The first call starts a task that prunes every `period` for the life of the process.
  void sweep(std::chrono::nanoseconds period);

 private:
  mutable std::mutex lock_;
  std::map<std::string, McpFailedAttempt> counters_;     // guarded by lock_
  std::map<std::string, McpBan> bans_;                   // guarded by lock_
  std::chrono::nanoseconds ban_{std::chrono::hours(1)};  // guarded by lock_
  std::chrono::nanoseconds ttl_{std::chrono::hours(1)};  // guarded by lock_
  bool sweeping_ = false;                                // guarded by lock_
};

// The process-wide store.

}  // namespace tandem
