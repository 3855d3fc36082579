#include "mcp/bans.hpp"

#include "base/ticker.hpp"

#include <array>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "mcp/guard.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/projects.hpp"

namespace tandem {

// ---- Store ---------------------------------------------------------------------------------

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
  // The store lives until the process exits, and so does the ticker.
  auto started = startTicker(period, [this](McpClock::time_point now) { prune(now); });
  if (!started) {
    errorLogger().printf("Failed starting the MCP ban sweeper: {}\n", started.error());
    std::scoped_lock l(lock_);
    sweeping_ = false;
  }
}

McpFailedAttemptStore& mcpFailedAttempts() {
  static McpFailedAttemptStore store;
  return store;
}

// ---- Acting on a failed link ---------------------------------------------------------------

namespace {

void logBanExtended(const std::string& address, const McpFailOutcome& o) {
  mcpLog("MCP address ban extended: {}, after {} of {} failed attempts while banned, for {}", address, o.guesses,
         McpFailedAttemptStore::guessLimit, formatDurationSeconds(o.banDuration));
}

// The first rule that applies to a failure is carried out.
struct FailedLinkRule {
  bool (*applies)(const McpFailOutcome&);
  void (*log)(const std::string& address, const McpFailOutcome&);
  void (*act)(State&, const McpCallContext&, const std::string& address);
};

constexpr std::array<FailedLinkRule, 4> failedLinkRules = {{
    {[](const McpFailOutcome& o) { return o.guessesReached; }, logBanExtended,
     [](State&, const McpCallContext&, const std::string& address) { disconnectEveryMcpClient(address); }},
    {[](const McpFailOutcome& o) { return o.guesses > 0; }, logBanExtended,
     [](State&, const McpCallContext& ctx, const std::string& address) { dropMcpConn(ctx, address); }},
    {[](const McpFailOutcome& o) { return o.banStarted; },
     [](const std::string& address, const McpFailOutcome& o) {
       mcpLog("MCP address banned: {}, after {} failed attempts to open a project, for {}", address, o.count,
              formatDurationSeconds(o.banDuration));
     },
     [](State& state, const McpCallContext&, const std::string& address) { disconnectMcpClients(state, address); }},
    {[](const McpFailOutcome& o) { return o.count > 0; },
     [](const std::string& address, const McpFailOutcome& o) {
       mcpLog("MCP project.open failed: address {}, {} of {} attempts", address, o.count,
              McpFailedAttemptStore::limit);
     },
     [](State&, const McpCallContext&, const std::string&) {}},
}};

}  // namespace

void mcpRecordFailedLink(State& state, const McpCallContext& ctx) {
  std::string address = ctx.http ? mcpClientAddress(ctx.http->context) : std::string();
  McpFailOutcome outcome = mcpFailedAttempts().fail(address, McpClock::now());
  for (const auto& rule : failedLinkRules) {
    if (!rule.applies(outcome)) continue;
    rule.log(address, outcome);
    rule.act(state, ctx, address);
    return;
  }
}

bool mcpConnHasOpenProject(State& state, const McpTrackedConn& conn) {
  for (const auto& id : conn.knownSessions()) {
    auto project = mcpProjects().get(id);
    if (project && !project->domain.empty()) return true;
  }
  return false;
}

void disconnectMcpClients(State& state, const std::string& address) {
  auto counts = mcpTrackedConns().disconnect(
      address, [&state](const McpTrackedConn& conn) { return mcpConnHasOpenProject(state, conn); });
  if (counts.closed > 0 && counts.kept > 0)
    mcpLog("MCP connections closed: {} of address {}, {} with a project open were kept", counts.closed, address,
           counts.kept);
  else if (counts.closed > 0)
    mcpLog("MCP connections closed: {} of address {}", counts.closed, address);
  else if (counts.kept > 0)
    mcpLog("MCP connections kept: {} of address {}, they have a project open", counts.kept, address);
}

void disconnectEveryMcpClient(const std::string& address) {
  auto counts = mcpTrackedConns().disconnect(address);
  if (counts.closed > 0) mcpLog("MCP connections closed: {} of address {}, every connection of it", counts.closed, address);
}

void dropMcpConn(const McpCallContext& ctx, const std::string& address) {
  auto conn = ctx.http ? mcpClientConn(ctx.http->context) : nullptr;
  if (!conn) return;
  conn->close();
  mcpLog("MCP connection closed: {}, its attempt failed while its address was banned", address);
}

}  // namespace tandem
