// What theme.set and sections.fill change: the walk to the slot elements under a section, the
// new background of a section, the repainted properties of a slot, and the properties of a fill.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp/layouts/layout_tables.hpp"

namespace tandem {

// One element to repaint under a section.
struct McpLayoutSlotPaint {
  std::string id;
  std::string className;
  std::string text;  // its "text" property when that is a string
};

// One direct child of a container as the walk reads it.
struct McpLayoutChild {
  std::string id;
  std::string className;
  Json properties;  // the flat view of its data
};
// The direct children of a container (at most 100, in element order), or the query's error.
using McpLayoutChildReader = std::function<Result<std::vector<McpLayoutChild>>(const std::string& parentId)>;

// The deepest container level the walk enters; a section tree of layouts.apply is four deep.
inline constexpr int mcpLayoutPaintDepth = 32;

// The slot elements under a container: every child that is no LayoutElement, and in place of a
// LayoutElement what lies under it. A container met twice (a parentId cycle) or a tree deeper
// than mcpLayoutPaintDepth ends the walk with an error.
Result<std::vector<McpLayoutSlotPaint>> mcpLayoutPaintSlotsWith(const McpLayoutChildReader& children,
                                                                const std::string& containerId);

// A section's new "background": its old one without "css" and "color", with the canvas colour.
Json mcpLayoutSectionBackground(const Json& properties, const std::string& canvasColor);
// The property changes that repaint one slot in the theme; none for what keeps its look.
std::optional<Json> mcpLayoutSlotRepaint(const McpLayoutSlotPaint& slot, const McpThemeDef& theme);

// The property changes of sections.fill for an element of `className` whose flat properties are
// `properties`; `text` and `file` trimmed, at least one not empty. Refusals are texts alone.
Result<Json> mcpLayoutFillChanges(const std::string& className, const Json& properties, const std::string& text,
                                  const std::string& file);

}  // namespace tandem
