// What every tool folder builds its tools with: the tool builder with the common arguments, the
// description preambles, the shared argument shapes, one-call registration and the packets of
// the MCP side to builder clients.
#pragma once
#include <string>
#include <vector>

#include "mcp_server/mcp_tools.hpp"
#include "server/req.hpp"

namespace tandem {

class McpServer;
class State;

// The instructions an agent gets at initialize.
const std::string& mcpServerInstructions();
// In front of every tool description but that of project.open; ends with a blank.
const std::string& mcpCommonArgumentsNote();
// In front of the descriptions of pages.create and elements.create; ends with a blank.
const std::string& mcpBlankCanvasNote();
// In front of the descriptions of media.search, media.put and media.download; ends with a blank.
const std::string& mcpMediaFileNote();

// A tool from its own options (description, arguments, mcpHints). Every tool but
// project.open also gets the optional arguments loginHashOrSharedLink and collaboratorName after
// its own, and mcpCommonArgumentsNote in front of its description.
McpTool mcpNewTool(std::string name, std::vector<McpToolOption> options);
// Builds the tool with mcpNewTool and adds it to the server with its handler, in one call.
void mcpAddTool(McpServer& server, std::string name, std::vector<McpToolOption> options, McpToolHandler handler);
// Adds a tool that mcpNewTool built to the server with its handler.
void mcpAddTool(McpServer& server, McpTool tool, McpToolHandler handler);

// The option of a tool whose handler blocks on nothing but the look-up of a link: a call
// without `loginHashOrSharedLink` finds the session's project in memory and may run on an I/O
// thread.
McpToolOption mcpRunsInlineWithoutLink();

// An argument that takes one string or an array of strings; never required.
McpToolOption mcpValuesArgument(std::string name, std::string description);
// An argument that takes one string or an object of one string per language code.
McpToolOption mcpPageTextArgument(std::string name, std::string description, bool required);

// A packet of the MCP side: an empty "lh" and "relay" false.
Req mcpPacket(const std::string& domain, std::string pageId, std::string actionType, std::string data);
// Sends that packet to every builder client of the website (nothing while a template draft holds
// it).
void mcpSendPacket(State& state, const std::string& domain, std::string pageId, std::string actionType,
                   std::string data);

}  // namespace tandem
