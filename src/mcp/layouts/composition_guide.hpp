// The texts that steer agents around the composition tools: the shared paragraphs, the tool
// descriptions and the composition guide served as tandem://composition.md.
#pragma once
#include <string>

#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class McpServer;

// Each piece of the page as its own element; shared word for word by several texts.
const std::string& mcpLayoutElementParagraph();
// Screenshot, compare, and never invent what the user did not give.
const std::string& mcpLayoutScreenshotParagraph();

const std::string& mcpLayoutsListDescription();
// The "next" text of layouts.list.
const std::string& mcpLayoutsListNext();
const std::string& mcpLayoutsApplyDescription();

// The Markdown guide.
const std::string& mcpCompositionGuide();
// What the guide is for, in two sentences (for a resource listing that carries descriptions).
const std::string& mcpCompositionDescription();
// The resource tandem://composition.md with its read handler.
McpResourceEntry mcpCompositionResource();
// Adds the composition resource to the server; nothing without a server.
void mcpServeComposition(McpServer* server);

}  // namespace tandem
