// theme.set and sections.fill: repainting the sections layouts.apply wrote, and writing one text or
// picture into one of their slots.
#pragma once
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "mcp/layouts/theme_paint.hpp"
#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class State;
struct McpStores;

// The elements to repaint under a container: its direct children (at most 100, in element
// order), with the walk going on under each LayoutElement in place of listing it.
Result<std::vector<McpLayoutSlotPaint>> mcpLayoutPaintSlots(SqliteDb& db, const std::string& containerId);

// The handlers, bound to the process's State.
McpToolHandler mcpThemeSet(State& state, McpStores& stores);
McpToolHandler mcpSectionsFill(State& state, McpStores& stores);

}  // namespace tandem
