// What the links in front of the MCP transport share: the clock and the request-context keys.
#pragma once
#include <chrono>
#include <string_view>

namespace tandem {

using McpClock = std::chrono::steady_clock;

// Request-context keys that the links fill for those after them and for tool calls.
inline constexpr std::string_view mcpClientAddressKey = "mcpClientAddress";
inline constexpr std::string_view mcpClientConnKey = "mcpClientConn";

}  // namespace tandem
