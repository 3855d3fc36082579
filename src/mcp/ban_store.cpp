#include "mcp/ban_store.hpp"

#include "base/ticker.hpp"
#include "base/log.hpp"

namespace tandem {

void McpFailedAttemptStore::setBanDuration(std::chrono::nanoseconds duration) {
  std::scoped_lock l(lock_);
  ban_ = duration;
  ttl_ = duration;
}

std::chrono::nanoseconds McpFailedAttemptStore::banOf(const std::string& address, McpClock::time_point time) {
  if (address.empty()) return std::chrono::nanoseconds(0);
  std::scoped_lock l(lock_);
  auto it = bans_.find(address);
  if (it == bans_.end()) return std::chrono::nanoseconds(0);
  if (time < it->second.until) return it->second.until - time;
  bans_.erase(it);
  return std::chrono::nanoseconds(0);
}

McpFailOutcome McpFailedAttemptStore::fail(const std::string& address, McpClock::time_point time) {
  McpFailOutcome outcome;
  if (address.empty()) return outcome;
  std::scoped_lock l(lock_);
  outcome.banDuration = ban_;
  if (auto ban = bans_.find(address); ban != bans_.end()) {
    if (time < ban->second.until) {
      counters_.erase(address);
      ban->second.until = time + ban_;
      outcome.guesses = ++ban->second.guesses;
      outcome.guessesReached = outcome.guesses >= guessLimit;
      return outcome;
    }
    bans_.erase(ban);
  }
  auto [counter, added] = counters_.try_emplace(address);
  if (!added && time - counter->second.lastFailure >= ttl_) counter->second.count = 0;
  outcome.count = ++counter->second.count;
  counter->second.lastFailure = time;
  if (outcome.count < limit) return outcome;
  counters_.erase(counter);
  bans_[address] = McpBan{time + ban_, 0};
  outcome.banStarted = true;
  return outcome;
}

void McpFailedAttemptStore::prune(McpClock::time_point time) {
  std::scoped_lock l(lock_);
  std::erase_if(counters_, [&](const auto& entry) { return time - entry.second.lastFailure >= ttl_; });
  std::erase_if(bans_, [&](const auto& entry) { return !(entry.second.until > time); });
}

void McpFailedAttemptStore::sweep(std::chrono::nanoseconds period) {
  {
    std::scoped_lock l(lock_);
    if (sweeping_) return;
    sweeping_ = true;
  }
  // The ticker runs until the process exits: the store it sweeps must live as long.
  auto started = startTicker(period, [this](McpClock::time_point now) { prune(now); });
  if (!started) {
    errorLogger().printf("Failed starting the MCP ban sweeper: {}\n", started.error());
    std::scoped_lock l(lock_);
    sweeping_ = false;
  }
}

}  // namespace tandem
