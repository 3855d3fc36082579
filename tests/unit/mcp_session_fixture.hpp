// A test session bound to one website as its AI collaborator, for calling tool handlers
// directly, without the endpoint.
#pragma once
#include <string>
#include <utility>

#include "base/json.hpp"
#include "mcp/project_store.hpp"
#include "mcp_server/mcp_server.hpp"

namespace tandem::testutil {

struct McpTestSession {
  McpCallContext ctx;

  explicit McpTestSession(std::string id) : ctx{std::move(id), nullptr, nullptr} {}
  ~McpTestSession() { mcpProjects().remove(ctx.sessionId); }
  McpTestSession(const McpTestSession&) = delete;
  McpTestSession& operator=(const McpTestSession&) = delete;

  void bind(const std::string& domain) {
    McpProject p;
    p.domain = domain;
    p.collaboratorName = "(AI) Tester";
    mcpProjects().set(ctx.sessionId, p);
  }
  McpCallResult call(const McpToolHandler& handler, Json arguments) const {
    McpCallRequest r;
    r.arguments = std::move(arguments);
    return handler(ctx, r);
  }
};

}  // namespace tandem::testutil
