// layouts.apply: a layout's sections written into the empty body of a page, the header and footer
// bars, the painted body, and the rollback of the written sections when a later step fails.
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
#include "mcp/projects.hpp"

namespace tandem {

class State;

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

// Builds the bar of a header or footer block and writes it on the page (one "add").
Status mcpLayoutBar(State& state, const std::string& domain, const std::string& pageId, const std::string& blockId,
                    const std::string& blockType, const std::vector<std::string>& pageNames, int64_t barHeight,
                    const McpThemeDef& theme);
// Writes the header bar and then the footer bar, each only into an empty block; no bar when no
// page has a plain name.
Status mcpLayoutChrome(State& state, const std::string& domain, const std::string& pageId, const McpThemeDef& theme);
// Sets the background of the page's body to {"color": color} through the element update.
// One element update whose only changes are `properties`; it sends the update's packets.
Status mcpLayoutUpdateProperties(State& state, const std::string& domain, const std::string& id, Json properties);
Status mcpLayoutPaintCanvas(State& state, const std::string& domain, const std::string& pageId,
                            const std::string& color);

// Deletes one element row and tells the builder clients with "remove" when a row went.
void mcpLayoutDeleteRow(State& state, SqliteDb& db, const std::string& domain, const std::string& pageId,
                        const std::string& elementId);
// Deletes the written sections and their direct children; reports only through log lines and
// packets.
void mcpLayoutRollback(State& state, const std::string& domain, const std::string& pageId,
                       const std::vector<std::string>& sectionIds);

// What layouts.apply has checked and planned before it writes anything.
struct McpLayoutsApplyCall {
  McpProject project;
  std::string pageId;
  McpLayoutDef layout;
  McpThemeDef theme;
  std::string bodyId;
  std::vector<McpLayoutBuilt> plan;
};
// The steps of layouts.apply up to the plan, each refusal as the error result the tool returns.
std::expected<McpLayoutsApplyCall, McpCallResult> mcpLayoutsApplyPlan(State& state, const McpCallContext& ctx,
                                                                      const McpCallRequest& request);

// The record layouts.apply answers with: the layout, the theme, the page and the written sections.
OrderedJson mcpLayoutsApplyResult(const McpLayoutsApplyCall& call, const std::vector<McpLayoutBuilt>& written);

// The handler of layouts.apply, bound to the process's State.
McpToolHandler mcpLayoutsApply(State& state);

// A string argument trimmed; missing or another type reads as "".
std::string mcpLayoutTextArgument(const Json& arguments, std::string_view name);

}  // namespace tandem
