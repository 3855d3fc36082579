// Between the composition tools' arguments and the section trees: the readers of the slots and
// section lists, the slot text checks, the styled paragraph and its colours, the slot element and
// the section plan.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp/layouts/layout_tables.hpp"

namespace tandem {

// Slot id ("hero.heading") or role to trimmed text.
using McpLayoutTexts = std::map<std::string, std::string>;

// One planned section.
struct McpLayoutBuilt {
  std::string id;         // the section id, "hero"
  std::string elementId;  // the id of the section's new element
  Json element;           // the whole tree, ready for the element write
  std::map<std::string, std::string> slots;  // role inside the section to the id of its element
};

// One section's tree, its slot map and its height.
struct McpLayoutTree {
  Json element;
  std::map<std::string, std::string> slots;
  int64_t height = 0;
};

// A filled slot of a section: its definition and its text.
struct McpLayoutFilled {
  McpLayoutSlotDef def;
  std::string text;
};

// The object argument `name` of `arguments` whose members are all strings, as trimmed texts.
Result<McpLayoutTexts> mcpLayoutStringMap(const Json& arguments, std::string_view name);
// The array argument `name` of non-blank strings without a NUL byte, trimmed, in order.
Result<std::vector<std::string>> mcpLayoutStringList(const Json& arguments, std::string_view name);

// Whether the text fits the slot: its length in code points, and for a picture slot the
// gallery/<name> form (no NUL byte either).
Status mcpLayoutSlotText(std::string_view slotId, std::string_view text, const McpLayoutSlotDef& def);

// <p><span style="color:C;font-size:Npx">text</span></p>, the text escaped for HTML.
std::string mcpLayoutHTML(std::string_view color, int64_t size, std::string_view text);
// The colour of the first color:#xxxxxx in the text, "#141210" when there is none.
std::string mcpLayoutColorOf(std::string_view html);
// Every color:#xxxxxx of the text set to `color`.
std::string mcpLayoutRecolor(std::string_view html, std::string_view color);
// The text limit of a slot element by its name.
int64_t mcpLayoutMax(std::string_view name);

// The element of one slot.
Json mcpLayoutElement(const std::string& id, const std::string& parentId, const std::string& name,
                      std::string_view text, int64_t sortOrder, const McpLayoutSlotDef& def,
                      const McpThemeDef& theme, int64_t y);

}  // namespace tandem
