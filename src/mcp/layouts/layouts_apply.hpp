// layouts.apply: a layout's sections written into the empty body of a page, the header and footer
// bars and the painted body, all in one transaction.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "mcp/layouts/layout_tables.hpp"
#include "mcp/layouts/section_plan.hpp"
#include "mcp/project/element_packets.hpp"
#include "mcp/projects.hpp"

namespace tandem {

class State;
struct McpStores;

// The id of the page's body when the page exists, has a body and the body is empty.
Result<std::string> mcpLayoutEmptyBody(SqliteDb& db, const std::string& pageId);
// The plain names of the ordinary pages in page order (language maps and empty names left out).
Result<std::vector<std::string>> mcpLayoutPageNames(SqliteDb& db);

struct McpLayoutBlockInfo {
  std::string id;
  int64_t children = 0;
};
// The page's root block of that type with its number of children; none when the page has none.
Result<std::optional<McpLayoutBlockInfo>> mcpLayoutBlock(SqliteDb& db, const std::string& pageId,
                                                        const std::string& blockType);
// The bar element of a header or footer block, built from the page names.
Json mcpLayoutBarElement(const std::string& blockId, const std::string& blockType,
                         const std::vector<std::string>& pageNames, int64_t barHeight, const McpThemeDef& theme);

// Inside a write and its transaction on `db`: builds the bar of a header or footer block and
// stores it on the page; its "add" joins `packets`.
Status mcpLayoutBar(SqliteDb& db, const std::string& domain, const std::string& pageId, const std::string& blockId,
                    const std::string& blockType, const std::vector<std::string>& pageNames, int64_t barHeight,
                    const McpThemeDef& theme, std::vector<McpElementPacket>& packets);
// Inside a write: the header bar and then the footer bar, each only into an empty block; no bar
// when no page has a plain name.
Status mcpLayoutChrome(SqliteDb& db, const std::string& domain, const std::string& pageId, const McpThemeDef& theme,
                       std::vector<McpElementPacket>& packets);
// Inside a write: one element update whose only changes are `properties`; its packets join
// `packets`.
Status mcpLayoutUpdateProperties(SqliteDb& db, const std::string& domain, const std::string& id, Json properties,
                                 std::vector<McpElementPacket>& packets);
// Inside a write: sets the background of the page's body to {"color": color} through the element
// update.
Status mcpLayoutPaintCanvas(SqliteDb& db, const std::string& domain, const std::string& pageId,
                            const std::string& color, std::vector<McpElementPacket>& packets);

// What layouts.apply has read from its arguments before it reaches the project database.
struct McpLayoutsApplyCall {
  McpProject project;
  std::string pageId;
  McpLayoutDef layout;
  McpThemeDef theme;
  McpLayoutTexts slots;
};
// The steps of layouts.apply that need no database, each refusal as the error result the tool
// returns.
std::expected<McpLayoutsApplyCall, McpCallResult> mcpLayoutsApplyArguments(State& state, McpStores& stores, const McpCallContext& ctx,
                                                                           const McpCallRequest& request);

// What one layouts.apply stored, with the packets that tell of it in sending order.
struct McpLayoutsApplied {
  std::vector<McpLayoutBuilt> sections;
  std::vector<McpElementPacket> packets;
};
// Inside a write and its transaction on `db`: the empty-body check, the plan, the sections, the
// bars and the painted body. A refusal or a failed step is the error result the tool answers with;
// the caller's transaction then takes back whatever was written.
std::expected<McpLayoutsApplied, McpCallResult> mcpLayoutsApplyIn(SqliteDb& db, const McpLayoutsApplyCall& call);

// The record layouts.apply answers with: the layout, the theme, the page and the written sections.
OrderedJson mcpLayoutsApplyResult(const McpLayoutsApplyCall& call, const std::vector<McpLayoutBuilt>& written);

// The handler of layouts.apply, bound to the process's State: everything it writes goes in one
// transaction on the website's writer, and its packets follow the commit.
McpToolHandler mcpLayoutsApply(State& state, McpStores& stores);

// A string argument trimmed; missing or another type reads as "".
std::string mcpLayoutTextArgument(const Json& arguments, std::string_view name);

}  // namespace tandem
