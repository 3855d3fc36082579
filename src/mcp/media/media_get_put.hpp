// The tools media.get (one library file back to the agent, as an image, audio or an embedded
// resource) and media.put (a base64 file from the call written into the library).
#pragma once
#include <string>
#include <string_view>

#include "mcp/media/media_library.hpp"
#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class State;
struct McpStores;

// A name escaped as a URL path segment: letters, digits, "-", ".", "_", "~", "$", "&", "+", ":",
// "=" and "@" stay, every other byte becomes %XX.
std::string mcpMediaPathSegment(std::string_view name);
// The answer of media.get: the sentence, then the file as an image, audio or a resource
// "media://<domain>/<escaped name>".
McpCallResult mcpMediaGetResult(std::string_view domain, const McpMediaFound& file);

// The tools (their descriptions state the size limit of the state) and their handlers.
McpTool mcpMediaGetTool(State& state);
McpToolHandler mcpMediaGet(State& state, McpStores& stores);
McpTool mcpMediaPutTool(State& state);
McpToolHandler mcpMediaPut(State& state, McpStores& stores);

}  // namespace tandem
