#include "mcp/registry.hpp"

#include "base/paths.hpp"
#include "mcp/assets.hpp"
#include "mcp/content/element_tools.hpp"
#include "mcp/content/page_tools.hpp"
#include "mcp/layouts/composition_tools.hpp"
#include "mcp/media/media_tools.hpp"
#include "mcp/project_tools.hpp"
#include "mcp/projects.hpp"
#include "mcp/templates/template_tools.hpp"
#include "mcp/toolkit.hpp"

#include "mcp/mcp_log.hpp"
#include "server/config.hpp"
#include "server/state.hpp"

namespace tandem {

std::unique_ptr<McpServer> newMcpServer(State& state, McpStores& stores) {
  auto assets = std::make_shared<McpAssets>(pathJoin({state.builderPath, "assets/mcp/tandem"}),
                                            state.assetsCache);

  McpServerHooks hooks;
  // Each initialize request is logged with the client it names.
  hooks.beforeInitialize = [](const OrderedJson& params) { mcpLog("{}", mcpInitializeLine(params)); };
  // Before every request: the resource files are rescanned when due. It runs before the
  // initialize hook, so a due refresh comes first.
  hooks.beforeAny = [assets](std::string_view) { assets->refresh(); };
  hooks.beforeAnyBlocks = [assets] { return assets->refreshDue(); };
  // When a session ends: its binding to a website goes, then the media download quota forgets it.
  hooks.sessionUnregistered = [&state, &stores](const std::string& sessionId) {
    mcpClientGone(state, stores, sessionId, "MCP client disconnected");
    mcpForgetMediaSession(stores, sessionId);
  };

  auto server = std::make_unique<McpServer>(mcpServerName, serviceVersion, mcpServerInstructions(),
                                            std::move(hooks));
  assets->serve(*server, mcpCompositionResource());
  // Tools in catalogue order, each built with mcpNewTool and added with the handler its function
  // makes from the State; then the composition and template tools.
  mcpRegisterProjectTools(*server, state, stores);
  mcpRegisterPageTools(*server, state, stores);
  mcpRegisterElementTools(*server, state, stores);
  mcpRegisterMediaTools(*server, state, stores);
  mcpRegisterCompositionTools(*server, state, stores);
  mcpRegisterTemplateTools(*server, state, stores);
  return server;
}

}  // namespace tandem
