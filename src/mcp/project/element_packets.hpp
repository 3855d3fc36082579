// The packets that tell the builder clients of a website about an element change, and the
// subtree readers they are built from.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "mcp/project/element_model.hpp"

namespace tandem {

class State;

// One packet before it is sent: the kind ("add", "remove", "move", "update",
// "update-property"), the page whose clients apply it, and its data as compact JSON.
struct McpElementPacket {
  std::string actionType;
  std::string pageId;
  std::string data;
};

// Data of a "remove": {"id": ..., "fromAllPages": ...}, both keys always written.
std::string mcpElementRemoveData(const std::string& id, bool fromAllPages);

// At most this many elements go into the packet of one subtree.
inline constexpr int64_t mcpElementSubtreeLimit = 2000;

// The id and the ids of all its descendants, each once, in no fixed order; "element '<id>' not
// found in the project" when the element is not stored.
Result<std::vector<std::string>> mcpElementSubtreeIds(SqliteDb& db, const std::string& id);
// The element and its descendants in element order, at most 2000 of them.
Result<std::vector<McpElement>> mcpElementSubtree(SqliteDb& db, const std::string& id);
// The packet data of the element with its children nested from the subtree list; `taken` holds
// the ids already in the packet (the walk never takes an element twice).
Json mcpElementPacketDataOf(const std::vector<McpElement>& subtree, std::set<std::string>& taken,
                            const McpElement& element);
// The id of the element after it among its siblings on its page ("" when none).
Result<std::string> mcpElementNextSibling(SqliteDb& db, const McpElement& element);
// The packets of one update, in sending order.
Result<std::vector<McpElementPacket>> mcpElementUpdatePackets(const std::vector<McpElement>& subtree,
                                                              const std::string& nextSibling,
                                                              const Json* properties, const McpElement& before,
                                                              const McpElement& after);
// Sends each packet in order to the website's builder clients.
void mcpSendElementPackets(State& state, const std::string& domain, const std::vector<McpElementPacket>& packets);

}  // namespace tandem
