/*
 * Tags the lockdown error with a fixed detail and recognises it by that detail, so the message can
 * be reworded freely.
 */
#include "mcp/lockdown.hpp"

#include <string>
#include <string_view>

namespace tandem {
namespace {

constexpr std::string_view lockdownDetail = "mcp-lockdown";

}  // namespace

Error mcpLockdownError() { return Error("the MCP endpoint is in lockdown").withDetail(std::string(lockdownDetail)); }

bool isMcpLockdownError(const Error& err) { return err.detail() == lockdownDetail; }

}  // namespace tandem
