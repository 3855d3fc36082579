#include "mcp/bans.hpp"

#include "base/ticker.hpp"

#include <array>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "mcp/guard.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/mcp_stores.hpp"

namespace tandem {

// ---- Store ---------------------------------------------------------------------------------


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
  void (*act)(State&, McpStores&, const McpCallContext&, const std::string& address);
};

constexpr std::array<FailedLinkRule, 4> failedLinkRules = {{
    {[](const McpFailOutcome& o) { return o.guessesReached; }, logBanExtended,
     [](State&, McpStores& stores, const McpCallContext&, const std::string& address) {
       disconnectEveryMcpClient(stores, address);
     }},
    {[](const McpFailOutcome& o) { return o.guesses > 0; }, logBanExtended,
     [](State&, McpStores&, const McpCallContext& ctx, const std::string& address) { dropMcpConn(ctx, address); }},
    {[](const McpFailOutcome& o) { return o.banStarted; },
     [](const std::string& address, const McpFailOutcome& o) {
       mcpLog("MCP address banned: {}, after {} failed attempts to open a project, for {}", address, o.count,
              formatDurationSeconds(o.banDuration));
     },
     [](State& state, McpStores& stores, const McpCallContext&, const std::string& address) {
       disconnectMcpClients(state, stores, address);
     }},
    {[](const McpFailOutcome& o) { return o.count > 0; },
     [](const std::string& address, const McpFailOutcome& o) {
       mcpLog("MCP project.open failed: address {}, {} of {} attempts", address, o.count,
              McpFailedAttemptStore::limit);
     },
     [](State&, McpStores&, const McpCallContext&, const std::string&) {}},
}};

}  // namespace

void mcpNoteFailedLink(State& state, McpStores& stores, const McpCallContext& ctx) { mcpRecordFailedLink(state, stores, ctx); }

void mcpRecordFailedLink(State& state, McpStores& stores, const McpCallContext& ctx) {
  std::string address = ctx.http ? mcpClientAddress(ctx.http->context) : std::string();
  McpFailOutcome outcome = stores.failedAttempts.fail(address, McpClock::now());
  for (const auto& rule : failedLinkRules) {
    if (!rule.applies(outcome)) continue;
    rule.log(address, outcome);
    rule.act(state, stores, ctx, address);
    return;
  }
}

bool mcpConnHasOpenProject(State& state, McpStores& stores, const McpTrackedConn& conn) {
  for (const auto& id : conn.knownSessions()) {
    auto project = stores.projects.get(id);
    if (project && !project->domain.empty()) return true;
  }
  return false;
}

void disconnectMcpClients(State& state, McpStores& stores, const std::string& address) {
  auto counts = stores.trackedConns.disconnect(
      address, [&state, &stores](const McpTrackedConn& conn) { return mcpConnHasOpenProject(state, stores, conn); });
  if (counts.closed > 0 && counts.kept > 0)
    mcpLog("MCP connections closed: {} of address {}, {} with a project open were kept", counts.closed, address,
           counts.kept);
  else if (counts.closed > 0)
    mcpLog("MCP connections closed: {} of address {}", counts.closed, address);
  else if (counts.kept > 0)
    mcpLog("MCP connections kept: {} of address {}, they have a project open", counts.kept, address);
}

void disconnectEveryMcpClient(McpStores& stores, const std::string& address) {
  auto counts = stores.trackedConns.disconnect(address);
  if (counts.closed > 0) mcpLog("MCP connections closed: {} of address {}, every connection of it", counts.closed, address);
}

void dropMcpConn(const McpCallContext& ctx, const std::string& address) {
  auto conn = ctx.http ? mcpClientConn(ctx.http->context) : nullptr;
  if (!conn) return;
  conn->close();
  mcpLog("MCP connection closed: {}, its attempt failed while its address was banned", address);
}

}  // namespace tandem
