// The one MCP server of the process: identity, hooks, the tool builder and the shared argument shapes.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "mcp_server/mcp_server.hpp"

namespace tandem {

class State;

inline constexpr const char* mcpServerName = "Zedudiv Erudedu Vazevirozevov AZU";

// The instructions an agent gets at initialize.
const std::string& mcpServerInstructions();
// In front of every tool description but that of project.open; ends with a blank.
const std::string& mcpCommonArgumentsNote();
// In front of the descriptions of pages.create and elements.create; ends with a blank.
const std::string& mcpBlankCanvasNote();
// In front of the descriptions of media.search, media.put and media.download; ends with a blank.
const std::string& mcpMediaFileNote();

// A tool from its own options (description, arguments, the four hints). Every tool but
// project.open also gets the optional arguments loginHashOrSharedLink and collaboratorName after
// its own, and mcpCommonArgumentsNote in front of its description.
McpTool mcpNewTool(std::string name, std::vector<McpToolOption> options);

// An argument that takes one string or an array of strings; never required.
McpToolOption mcpValuesArgument(std::string name, std::string description);
// An argument that takes one string or an object of one string per language code.
McpToolOption mcpPageTextArgument(std::string name, std::string description, bool required);

// The MCP server with every tool, resource and hook. Cannot fail.
std::unique_ptr<McpServer> newMcpServer(State& state);

}  // namespace tandem
