// The fixed layout and theme catalogue of the composition tools, its lookups and the records of
// layouts.list and layouts.brief.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tandem {

// One slot of a section.
struct McpLayoutSlotDef {
  std::string role;       // "heading", "text", "picture", "button", or "1.heading" for a card part
  std::string className;  // "TextArea", "Gallery" or "Button"
  bool required = false;
  std::string source;  // "price", "address", "reviews" or ""
  int64_t max = 0;     // longest text, in code points
  int64_t height = 0;  // pixels
};

struct McpLayoutSectionDef {
  std::string id;  // "hero", "offer", ...
  std::vector<McpLayoutSlotDef> slots;
};

struct McpLayoutDef {
  std::string id;
  std::string title;
  std::string job;
  std::vector<McpLayoutSectionDef> sections;
};

struct McpThemeDef {
  std::string id;
  std::string title;
  std::string canvasColor;
  std::string textColor;
  std::string buttonColor;
  std::string buttonTextColor;
};

// The section "hero" with its four slots; fresh lists at every call.
McpLayoutSectionDef mcpLayoutHero();
// The nine card slots of "items" (1.heading, 1.text, 1.picture, 2.heading, ...).
std::vector<McpLayoutSlotDef> mcpLayoutItems();
// The picture file that sections.fill writes.
McpLayoutSlotDef mcpLayoutPicture();

// The five layouts and four themes in table order, built once and never changed; read without a
// lock.
const std::vector<McpLayoutDef>& mcpLayouts();
const std::vector<McpThemeDef>& mcpThemes();

// A copy of the layout whose id equals `id` byte for byte.
std::optional<McpLayoutDef> mcpLayoutByID(std::string_view id);
// A copy of the theme whose id equals `id`; "" stands for "light".
std::optional<McpThemeDef> mcpThemeByID(std::string_view id);
// All ids in table order joined by ", ".
const std::string& mcpLayoutIDs();
const std::string& mcpThemeIDs();

// The record of layouts.list.
OrderedJson mcpLayoutCatalogOf();
// The record of layouts.brief for one layout.
OrderedJson mcpLayoutBriefOf(const McpLayoutDef& layout);

}  // namespace tandem
