// The element trees of planned sections: the hero cover, the vertical stack with its row of
// cards, and the section element that both (and the header and footer bars) stand in.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "mcp/layouts/layout_tables.hpp"
#include "mcp/layouts/section_plan.hpp"

namespace tandem {

// The flex layout object of a container.
Json mcpLayoutObject(std::string_view type, bool wrap);

// The section element (class LayoutElement) holding `children`.
Json mcpLayoutSectionElement(const std::string& id, const std::string& parentId, const std::string& name,
                             int64_t sortOrder, int64_t y, int64_t height, Json background,
                             std::string_view layoutType, bool wrap, Json children);

// The hero with its picture: a copy column and a picture column, 720 high.
McpLayoutTree mcpLayoutHeroCover(const std::string& sectionElementId, const std::string& bodyId,
                                 const std::vector<McpLayoutSlotDef>& filled, const McpLayoutTexts& texts,
                                 int64_t sortOrder, const McpThemeDef& theme, int64_t y);
// Every other section: the plain slots one below the other, then a row of cards when there are
// card parts.
McpLayoutTree mcpLayoutStack(const std::string& sectionId, const std::string& sectionElementId,
                             const std::string& bodyId, const std::vector<McpLayoutSlotDef>& filled,
                             const McpLayoutTexts& texts, const McpThemeDef& theme, int64_t sortOrder,
                             int64_t y);

// The card number and the part of a card role ("1.heading" gives "1" and "heading").
std::optional<std::pair<std::string, std::string>> mcpLayoutCardPart(std::string_view role);

struct McpLayoutCardTree {
  Json element;
  std::map<std::string, std::string> slots;  // "picture", "heading", "text" to element ids
};

// Card `number` of section `sectionId`, from its filled parts by part name.
McpLayoutCardTree mcpLayoutCard(const std::string& sectionId, const std::string& number,
                                const std::map<std::string, McpLayoutSlotDef>& parts,
                                const McpLayoutTexts& texts, const std::string& rowId,
                                const McpThemeDef& theme);

}  // namespace tandem
