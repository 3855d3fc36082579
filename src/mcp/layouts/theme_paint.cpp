/*
 * Works out the property changes that give existing elements a new theme or new content, and
 * returns them as JSON without writing anything itself. For a theme, walk gathers the slot
 * elements under a container through the children reader it is given, mcpLayoutSlotRepaint turns
 * one slot into its changes, and mcpLayoutSectionBackground handles a section's own background.
 * For a fill, mcpLayoutFillChanges checks the file and the text with the helpers of
 * section_plan.cpp and builds the properties that suit the element's class.
 */
#include "mcp/layouts/theme_paint.hpp"

#include <set>

#include "base/text.hpp"
#include "mcp/layouts/section_plan.hpp"

namespace tandem {
namespace {

constexpr std::string_view pictureShade = "#141210";

std::string stringProperty(const Json& properties, std::string_view name) {
  if (!properties.is_object()) return {};
  auto it = properties.find(name);
  return it != properties.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A copy of the "background" object without `drop`; {} when there is none.
Json backgroundWithout(const Json& properties, std::initializer_list<std::string_view> drop) {
  Json out = Json::object();
  if (!properties.is_object()) return out;
  auto it = properties.find("background");
  if (it == properties.end() || !it->is_object()) return out;
  out = *it;
  for (auto key : drop) out.erase(std::string(key));
  return out;
}

Status walk(const McpLayoutChildReader& children, const std::string& containerId, int depth,
            std::set<std::string>& visited, std::vector<McpLayoutSlotPaint>& out) {
  // The starting container is level 0, so level 32 is still read and level 33 is refused.
  if (depth > mcpLayoutPaintDepth)
    return failf("element '{}' lies more than {} levels deep", containerId, mcpLayoutPaintDepth);
  // Recorded before the children are read, so a parentId cycle stops at the second visit to a
  // container instead of running on to the depth limit.
  if (!visited.insert(containerId).second) return failf("element '{}' is its own ancestor", containerId);
  auto list = children(containerId);
  if (!list) return fail(list.error());
  for (const auto& child : *list) {
    if (child.className == "LayoutElement") {
      // The container itself is not reported; its slots are added at its position, so out keeps
      // the order of the tree.
      if (auto st = walk(children, child.id, depth + 1, visited, out); !st) return st;
      continue;
    }
    out.push_back(McpLayoutSlotPaint{child.id, child.className, stringProperty(child.properties, "text")});
  }
  return {};
}

}  // namespace

Result<std::vector<McpLayoutSlotPaint>> mcpLayoutPaintSlotsWith(const McpLayoutChildReader& children,
                                                                const std::string& containerId) {
  std::vector<McpLayoutSlotPaint> out;
  std::set<std::string> visited;
  if (auto st = walk(children, containerId, 0, visited, out); !st) return fail(st.error());
  return out;
}

Json mcpLayoutSectionBackground(const Json& properties, const std::string& canvasColor) {
  // The other members stay, so a section's background image outlives a change of theme.
  Json background = backgroundWithout(properties, {"css", "color"});
  background["color"] = canvasColor;
  return background;
}

std::optional<Json> mcpLayoutSlotRepaint(const McpLayoutSlotPaint& slot, const McpThemeDef& theme) {
  // Sets the same colours and text size that mcpLayoutElement gives a new button, so the two must
  // change together.
  if (slot.className == "Button")
    return Json{{"bgNormal", Json{{"color", theme.buttonColor}}},
                {"txtNormal", Json{{"color", theme.buttonTextColor}, {"size", 16}}}};
  // An empty text has no colour to replace and gives no change.
  if (slot.className == "TextArea" && !slot.text.empty())
    return Json{{"text", mcpLayoutRecolor(slot.text, theme.textColor)}};
  return std::nullopt;
}

Result<Json> mcpLayoutFillChanges(const std::string& className, const Json& properties, const std::string& text,
                                  const std::string& file) {
  // The name picks the limit and the type size below: "hero.heading" gives 80 characters and 32
  // px.
  std::string name = stringProperty(properties, "name");
  Json changes = Json::object();
  if (!file.empty()) {
    if (className != "Gallery" && className != "LayoutElement")
      return failf("file is a gallery/<name> picture of a picture slot");
    if (auto ok = mcpLayoutSlotText(name, file, mcpLayoutPicture()); !ok) return fail(ok.error());
    if (className == "Gallery") {
      changes["images"] = Json::array({Json{{"file", file}}});
    } else {
      Json background = backgroundWithout(properties, {"css"});
      background["image"] = file;
      background["size"] = "cover";
      background["position"] = "center center";
      background["repeat"] = "no-repeat";
      // The old colour stays; the shade is only for a background whose colour is missing or null.
      if (!background.contains("color") || background["color"].is_null()) background["color"] = pictureShade;
      changes["background"] = std::move(background);
    }
  }
  if (!text.empty()) {
    if (className == "Gallery") return failf("a Gallery slot takes file, not text");
    int64_t limit = mcpLayoutMax(name);
    if (static_cast<int64_t>(runeCount(text)) > limit) return failf("the text is longer than {} characters", limit);
    if (className == "Button") {
      changes["text"] = text;
    } else {
      // Only the colour carries over from the old text, which is replaced whole; without one the
      // new text gets "#141210".
      std::string color = mcpLayoutColorOf(stringProperty(properties, "text"));
      changes["text"] = mcpLayoutHTML(color, name.ends_with(".heading") ? 32 : 16, text);
    }
  }
  return changes;
}

}  // namespace tandem
