/*
 * Reads and checks the arguments for a layout and builds the styled text and slot elements from
 * them. The two readers turn JSON into trimmed strings, mcpLayoutSlotText judges one text against
 * its slot definition, and mcpLayoutElement wraps a text as JSON. mcpLayoutHTML, mcpLayoutColorOf
 * and mcpLayoutRecolor belong together: the first writes the colour right after "color:" with no
 * space, and the other two find colours by that exact form.
 */
#include "mcp/layouts/section_plan.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "mcp/project/arguments.hpp"
#include "mcp/project/element_ids.hpp"

namespace tandem {
namespace {

constexpr std::string_view defaultTextColor = "#141210";

// Byte-wise: the pattern is ASCII, and an invalid UTF-8 byte can never be part of a match.
const RE2& colorPattern() {
  // Compiled once, on the first call, and shared by later ones.
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return RE2("color:#[0-9A-Fa-f]{6}", options);
  }();
  return pattern;
}

bool isPictureRole(std::string_view role) { return role == "picture" || role.ends_with(".picture"); }

std::string escapeHtml(std::string_view text) {
  // One pass over the input, so the & of an added entity is not escaped again: a<b becomes a&lt;b.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

const Json* member(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(name);
  // A null member counts as missing, so it gets the "is required" message.
  if (it == arguments.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Result<McpLayoutTexts> mcpLayoutStringMap(const Json& arguments, std::string_view name) {
  const Json* value = member(arguments, name);
  if (!value) return failf("argument '{}' is required", name);
  if (!value->is_object()) return failf("argument '{}' must be an object", name);
  McpLayoutTexts out;
  for (const auto& [key, item] : value->items()) {
    if (!item.is_string()) return failf("slot {} must be a string", quoteGo(key));
    // A blank text stays in the map as an empty string, which mcpLayoutPlan treats as not filled.
    out[key] = std::string(trimSpace(item.get_ref<const std::string&>()));
  }
  return out;
}

Result<std::vector<std::string>> mcpLayoutStringList(const Json& arguments, std::string_view name) {
  const Json* value = member(arguments, name);
  if (!value) return failf("argument '{}' is required", name);
  if (!value->is_array()) return failf("argument '{}' must be an array of strings", name);
  if (value->empty()) return failf("argument '{}' is empty", name);
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) return failf("argument '{}' must be an array of strings", name);
    std::string_view text = trimSpace(item.get_ref<const std::string&>());
    // Unlike the map reader, the list reader refuses a blank item instead of passing it on.
    if (text.empty()) return failf("argument '{}' must be an array of strings", name);
    out.emplace_back(text);
  }
  return out;
}

Status mcpLayoutSlotText(std::string_view slotId, std::string_view text, const McpLayoutSlotDef& def) {
  // Code points are counted before HTML escaping, so an & costs one; a text of exactly max passes.
  if (static_cast<int64_t>(runeCount(text)) > def.max)
    return failf("{} is longer than {} characters", slotId, def.max);
  if (!isPictureRole(def.role)) return {};
  // Tested before the gallery/ prefix, so that a URL gets its own message.
  if (text.find("://") != std::string_view::npos)
    return failf("{} is a URL: a picture is media.download first; the slot takes gallery/<name>, not a URL",
                 slotId);
  // A NUL would end the name of the file where the builder opens it.
  if (!text.starts_with("gallery/") || text.find("..") != std::string_view::npos ||
      text.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
    return failf("{} must be gallery/<name>, the file media.download stored", slotId);
  return {};
}

std::string mcpLayoutHTML(std::string_view color, int64_t size, std::string_view text) {
  return fmt::format("<p><span style=\"color:{};font-size:{}px\">{}</span></p>", color, size, escapeHtml(text));
}

std::string mcpLayoutColorOf(std::string_view html) {
  re2::StringPiece input(html.data(), html.size());
  re2::StringPiece found;
  if (!colorPattern().Match(input, 0, input.size(), RE2::UNANCHORED, &found, 1)) return std::string(defaultTextColor);
  // Cuts off the six bytes of "color:", which leaves for example "#1a2b3c".
  return std::string(found.substr(std::string_view("color:").size()));
}

std::string mcpLayoutRecolor(std::string_view html, std::string_view color) {
  // Copies the stretch before each match, writes the new colour and moves at past the match; the
  // tail after the last match is added at the end. Text without a match comes back unchanged.
  std::string out;
  re2::StringPiece input(html.data(), html.size());
  size_t at = 0;
  re2::StringPiece found;
  while (at < input.size() && colorPattern().Match(input, at, input.size(), RE2::UNANCHORED, &found, 1)) {
    size_t start = static_cast<size_t>(found.data() - input.data());
    out.append(html.substr(at, start - at));
    out += "color:";
    out += color;
    at = start + found.size();
  }
  out.append(html.substr(std::min(at, html.size())));
  return out;
}

// Goes by the suffix, so "hero.heading" and a card's name ending in ".1.heading" both give 80; a
// name with none of these suffixes gives 400.
int64_t mcpLayoutMax(std::string_view name) {
  if (name.ends_with(".heading")) return 80;
  if (name.ends_with(".button")) return 40;
  if (name.ends_with(".picture")) return 200;
  return 400;
}

Json mcpLayoutElement(const std::string& id, const std::string& parentId, const std::string& name,
                      std::string_view text, int64_t sortOrder, const McpLayoutSlotDef& def,
                      const McpThemeDef& theme, int64_t y) {
  Json e = Json::object();
  e["id"] = id;
  e["class"] = def.className;
  e["parentId"] = parentId;
  e["name"] = name;
  e["sortOrder"] = sortOrder;
  e["x"] = 0;
  e["y"] = y;
  e["height"] = def.height;
  // A class other than Button and TextArea leaves here without width and content.
  if (def.className == "Button") {
    e["width"] = 220;
    e["content"] = Json{{"text", std::string(text)},
                        {"bgNormal", Json{{"color", theme.buttonColor}}},
                        {"txtNormal", Json{{"color", theme.buttonTextColor}, {"size", 16}}}};
  } else if (def.className == "TextArea") {
    e["width"] = "100%";
    // Only the bare role "heading" gets 32; a card's "1.heading" gets 16 here, and mcpLayoutCard
    // then writes its own sizes.
    e["content"] = Json{{"text", mcpLayoutHTML(theme.textColor, def.role == "heading" ? 32 : 16, text)}};
  }
  return e;
}

}  // namespace tandem
