// The "update-media" packet that tells a website's builder clients a library file was added,
// replaced or removed.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/req.hpp"

namespace tandem {

class State;

// One file of the packet: its stored name and "add", "update" or "remove".
struct McpMediaFileChange {
  std::string name;
  std::string action;
};

// "update" when a file was replaced, else "add".
std::string_view mcpMediaWrittenAction(bool replaced);

// The packet: actionType "update-media", data {"files":[{"name":..,"action":..},...]}, empty "lh"
// and "pageId", relay false. No change at all fails "a media packet carries one file at least".
Result<Req> mcpMediaPacket(const std::string& domain, const std::vector<McpMediaFileChange>& changes);
// Builds the packet of one file and sends it to the website's builder clients; fails only when
// the packet cannot be built.
Status sendMcpMediaChange(State& state, const std::string& domain, const std::string& fileName,
                          std::string_view action);

}  // namespace tandem
