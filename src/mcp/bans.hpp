// Failed-link bans: failure counters and bans per client address, and what each failed link sets off.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "mcp/ban_store.hpp"
#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class State;
struct McpStores;
class McpTrackedConn;

// Where failed links are counted towards a ban of the client address: mcpRecordFailedLink.
void mcpNoteFailedLink(State& state, McpStores& stores, const McpCallContext& ctx);

// Counts a failed link of the call's client address and acts on it: the log line, and after a
// ban closes the address's connections as the ban's stage asks.
void mcpRecordFailedLink(State& state, McpStores& stores, const McpCallContext& ctx);

// Whether any session seen on the connection is bound to a project.
bool mcpConnHasOpenProject(State& state, McpStores& stores, const McpTrackedConn& conn);
// Closes the address's connections that have no project open.
void disconnectMcpClients(State& state, McpStores& stores, const std::string& address);
// Closes every connection of the address.
void disconnectEveryMcpClient(McpStores& stores, const std::string& address);
// Closes the connection that carried the call.
void dropMcpConn(const McpCallContext& ctx, const std::string& address);

}  // namespace tandem
