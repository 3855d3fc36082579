// The element writes of the tools: create (with the flat properties of a search row), delete and
// update, each checked against the builder's rules and told to the website's builder clients.
// Each write runs on the website's writer in one transaction that reads what its refusals test;
// the ...In variants do their part inside a write and transaction of the caller's and hand back
// the packets to send once it is committed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "mcp/project/element_change.hpp"
#include "mcp/project/element_model.hpp"
#include "mcp/project/element_packets.hpp"

namespace tandem {

class State;

// The names that are fields of an element and never properties of its data.
inline constexpr std::string_view mcpElementFieldNames[] = {"class",         "id",    "parentId", "rootBlockType",
                                                            "referenceTo",   "refId", "after"};

// Moves a flat "properties" object into the shape of the element store, down the whole tree.
Status mcpElementExpandProperties(Json& element);
Status mcpElementExpandChildProperties(Json& element);

struct McpElementCreate {
  std::string pageId;
  Json element;
};
// The arguments of elements.create: the trimmed page and the element object, expanded and
// completed.
Result<McpElementCreate> mcpElementCreateFrom(const Json& arguments);

// An element object ready for the element store: held to the content rules, its styles completed,
// its id set (a new one when it has none) and the data of its "add" packet taken before the store
// consumes its fields. Needs no database.
struct McpElementAddition {
  Json element;
  std::string packetData;
};
Result<McpElementAddition> mcpElementAddition(Json element);

struct McpElementAdded {
  McpElement element;       // the row as stored
  McpElementPacket packet;  // the "add", to send once the transaction is committed
};
// Inside a write and its transaction on `db`: refuses ids that are stored already, stores the
// tree and reads the row back. The addition's element is consumed.
Result<McpElementAdded> addMcpElementIn(SqliteDb& db, const std::string& domain, const std::string& pageId,
                                        McpElementAddition& addition);

// On the website's writer, in one transaction: stores the element tree (refusing an id that is
// stored already), reads the row back and, once committed, sends "add". The element object is
// consumed.
Result<McpElement> addMcpElement(State& state, const std::string& domain, const std::string& pageId, Json& element);

struct McpElementDelete {
  std::string id;
  std::string pageId;  // "": the element's own page
  bool fromAllPages = false;
};
Result<McpElementDelete> mcpElementDeleteFrom(const Json& arguments);

struct McpElementRemoval {
  std::string pageId;
  int64_t deleted = 0;
};
// On the website's writer, in one transaction: refuses what the tree rules refuse, deletes and,
// once committed, sends "remove".
Result<McpElementRemoval> removeMcpElement(State& state, const std::string& domain, const std::string& id,
                                           const std::string& pageId, bool fromAllPages);

// The arguments of elements.update.
Result<McpElementUpdate> mcpElementUpdateFrom(const Json& arguments);

struct McpElementAssignments {
  std::vector<std::string> assignments;
  std::vector<SqlValue> values;
};
McpElementAssignments mcpElementColumnAssignments(const McpElementUpdate& update);
// Puts the element and all its descendants on the page, in one statement.
Status mcpElementMoveSubtree(SqliteDb& db, const std::string& id, const std::string& page);
Status mcpElementPageExists(SqliteDb& db, const std::string& page);
Result<std::string> mcpElementPageOf(SqliteDb& db, const std::string& id);
// The element's page, or "" when it has none.
std::string mcpElementPageId(const McpElement& element);

struct McpElementUpdated {
  std::vector<McpElementPacket> packets;
  McpElement element;
};
// Inside a write and its transaction on `db`: checks, writes and reads back one change and builds
// its packets, which the caller sends once the transaction is committed.
Result<McpElementUpdated> updateMcpElementIn(SqliteDb& db, const std::string& domain, McpElementUpdate& update);
// On the website's writer, in one transaction: the change of updateMcpElementIn, committed whole
// or not at all, and then its packets sent.
Result<McpElementUpdated> updateMcpElement(State& state, const std::string& domain, McpElementUpdate update);

}  // namespace tandem
