// A test session bound to one website as its AI collaborator, for calling tool handlers
// directly, without the endpoint.
#pragma once
#include <string>
#include <utility>

#include "base/json.hpp"
#include "mcp/mcp_stores.hpp"
#include "mcp_server/mcp_server.hpp"

namespace tandem::testutil {

struct McpTestSession {
  McpStores& stores;
  McpCallContext ctx;

  McpTestSession(McpStores& stores, std::string id) : stores(stores), ctx{std::move(id), nullptr, nullptr} {}
  McpTestSession(const McpTestSession&) = delete;
  McpTestSession& operator=(const McpTestSession&) = delete;

  void bind(const std::string& domain) {
    McpProject p;
    p.domain = domain;
    p.collaboratorName = "(AI) Tester";
    stores.projects.set(ctx.sessionId, p);
  }
  McpCallResult call(const McpToolHandler& handler, Json arguments) const {
    McpCallRequest r;
    r.arguments = std::move(arguments);
    return handler(ctx, r);
  }
};

}  // namespace tandem::testutil
