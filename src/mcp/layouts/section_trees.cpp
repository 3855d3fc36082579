/*
 * Builds the JSON element tree of one section, in one of two shapes. mcpLayoutHeroCover puts a
 * copy column beside a picture column at a fixed height; mcpLayoutStack lists the plain slots,
 * collects card roles by number and has mcpLayoutCard build each card for a row below them. Both
 * make a container's id before its children, since a child stores its parent's id, and both end in
 * mcpLayoutSectionElement. Besides the tree they return the new ids by role, and the height that
 * mcpLayoutPlan uses to place the next section.
 */
#include "mcp/layouts/section_trees.hpp"

#include <algorithm>

#include "mcp/project/element_ids.hpp"

namespace tandem {
namespace {

constexpr int64_t heroCoverHeight = 720;
constexpr int64_t stackPadding = 72;     // above and below the slots of a stack
constexpr int64_t slotGap = 36;          // under each plain slot of a stack
constexpr int64_t rowShare = 520;        // a row of cards in its stack
constexpr int64_t noRowShare = 24;
constexpr int64_t rowHeight = 480;
constexpr int64_t cardPictureHeight = 280;
// Stays under rowHeight, 460 against 480, so a card with a picture fits its row.
constexpr int64_t cardHeightWithPicture = 460;
// The colour behind a card picture; theme_paint.cpp holds the same value for a filled background
// that has no colour.
constexpr std::string_view pictureShade = "#141210";

std::string textOf(const McpLayoutTexts& texts, const std::string& role) {
  auto it = texts.find(role);
  return it == texts.end() ? std::string() : it->second;
}

Json coverBackground(const std::string& color, const std::string& image) {
  // mcpLayoutFillChanges writes the same size, position and repeat when it sets a picture, so a
  // change here belongs there too.
  return Json{{"color", color},
              {"image", image},
              {"size", "cover"},
              {"position", "center center"},
              {"repeat", "no-repeat"}};
}

std::string cardColor(const std::string& themeId) {
  if (themeId == "dark") return "#221e1a";
  if (themeId == "light") return "#f3f1ed";
  return "#ffffff";
}

// A container that is not a section: id, class, parent, name, place and size.
Json container(const std::string& id, const std::string& parentId, const std::string& name, int64_t sortOrder,
               Json width, Json height) {
  Json e = Json::object();
  e["id"] = id;
  e["class"] = "LayoutElement";
  e["parentId"] = parentId;
  e["name"] = name;
  e["sortOrder"] = sortOrder;
  e["x"] = 0;
  e["y"] = 0;
  // Taken as Json, since a size is a number in one call and text such as "46%" or "auto" in
  // another.
  e["width"] = std::move(width);
  e["height"] = std::move(height);
  return e;
}

}  // namespace

Json mcpLayoutObject(std::string_view type, bool wrap) {
  return Json{{"type", std::string(type)}, {"wrapRes", "phone"},           {"wrap", wrap ? "wrap" : "nowrap"},
              {"hAlign", "center"},        {"vAlign", "center"},          {"hSpacing", "space-between"},
              {"vSpacing", "flex-start"}};
}

Json mcpLayoutSectionElement(const std::string& id, const std::string& parentId, const std::string& name,
                             int64_t sortOrder, int64_t y, int64_t height, Json background,
                             std::string_view layoutType, bool wrap, Json children) {
  Json e = Json::object();
  e["id"] = id;
  e["class"] = "LayoutElement";
  e["parentId"] = parentId;
  e["name"] = name;
  e["sortOrder"] = sortOrder;
  e["x"] = 0;
  e["y"] = y;
  e["width"] = "100%";
  e["height"] = height;
  e["content"] = Json{{"layout", mcpLayoutObject(layoutType, wrap)},
                      {"background", std::move(background)},
                      {"children", std::move(children)}};
  return e;
}

McpLayoutTree mcpLayoutHeroCover(const std::string& sectionElementId, const std::string& bodyId,
                                 const std::vector<McpLayoutSlotDef>& filled, const McpLayoutTexts& texts,
                                 int64_t sortOrder, const McpThemeDef& theme, int64_t y) {
  McpLayoutTree tree;
  // Made first, because the slot elements below name it as their parent.
  std::string copyId = mcpNewElementId();
  Json copySlots = Json::array();
  int64_t place = 0;
  for (const auto& def : filled) {
    if (def.role == "picture") continue;
    std::string id = mcpNewElementId();
    std::string text = textOf(texts, def.role);
    Json e = mcpLayoutElement(id, copyId, "hero." + def.role, text, place, def, theme, 0);
    // Set for every copy slot, so a button's 220 from mcpLayoutElement is replaced too.
    e["width"] = "100%";
    // The cover uses larger type than the 32 and 16 of mcpLayoutElement, so the content of these
    // two roles is written again; a slot of another role keeps the content it was given.
    if (def.role == "heading") {
      e["height"] = 150;
      e["content"] = Json{{"text", mcpLayoutHTML(theme.textColor, 56, text)}};
    } else if (def.role == "text") {
      e["height"] = 96;
      e["content"] = Json{{"text", mcpLayoutHTML(theme.textColor, 18, text)}};
    }
    tree.slots[def.role] = id;
    copySlots.push_back(std::move(e));
    ++place;
  }

  // The two columns ask for 46% and 50%, and their equal flexGrow shares out what is left. The
  // copy container has no entry in tree.slots, as it stands for no slot of its own.
  Json copy = container(copyId, sectionElementId, "hero.copy", 0, "46%", "auto");
  copy["flexGrow"] = 1;
  copy["content"] = Json{{"layout", mcpLayoutObject("vertical", false)},
                         {"background", Json{{"color", theme.canvasColor}}},
                         {"padding", Json{{"paddingTop", 80}, {"paddingRight", 48}, {"paddingBottom", 80},
                                          {"paddingLeft", 72}}},
                         {"children", std::move(copySlots)}};

  std::string pictureId = mcpNewElementId();
  // This slot is a LayoutElement with the picture as its background, so mcpLayoutFillChanges has
  // to take a file for that class as well as for Gallery.
  Json picture = container(pictureId, sectionElementId, "hero.picture", 1, "50%", heroCoverHeight);
  picture["flexGrow"] = 1;
  picture["content"] = Json{{"background", coverBackground(theme.canvasColor, textOf(texts, "picture"))}};
  tree.slots["picture"] = pictureId;

  tree.height = heroCoverHeight;
  tree.element = mcpLayoutSectionElement(sectionElementId, bodyId, "hero", sortOrder, y, heroCoverHeight,
                                         Json{{"color", theme.canvasColor}}, "horizontal", false,
                                         Json::array({std::move(copy), std::move(picture)}));
  return tree;
}

McpLayoutTree mcpLayoutStack(const std::string& sectionId, const std::string& sectionElementId,
                             const std::string& bodyId, const std::vector<McpLayoutSlotDef>& filled,
                             const McpLayoutTexts& texts, const McpThemeDef& theme, int64_t sortOrder,
                             int64_t y) {
  McpLayoutTree tree;
  Json children = Json::array();
  // The height grows as slots are added. Two plain slots 60 and 80 high without cards give 72 + 96
  // + 116 + 24 = 308; a section of cards alone gives 72 + 520 = 592.
  int64_t height = stackPadding;
  int64_t plain = 0;
  // Keeps the card numbers in order of first appearance; the map below would sort them as text,
  // with "10" before "2".
  std::vector<std::string> cardOrder;
  std::map<std::string, std::map<std::string, McpLayoutSlotDef>> cards;
  for (const auto& def : filled) {
    if (auto part = mcpLayoutCardPart(def.role)) {
      if (std::find(cardOrder.begin(), cardOrder.end(), part->first) == cardOrder.end())
        cardOrder.push_back(part->first);
      cards[part->first][part->second] = def;
      continue;
    }
    std::string id = mcpNewElementId();
    children.push_back(mcpLayoutElement(id, sectionElementId, sectionId + "." + def.role, textOf(texts, def.role),
                                        plain, def, theme, 0));
    tree.slots[def.role] = id;
    height += def.height + slotGap;
    ++plain;
  }

  if (cardOrder.empty()) {
    height += noRowShare;
  } else {
    std::string rowId = mcpNewElementId();
    Json cardElements = Json::array();
    for (const auto& number : cardOrder) {
      McpLayoutCardTree card = mcpLayoutCard(sectionId, number, cards[number], texts, rowId, theme);
      // Puts the number back in front, so the caller sees the full role, such as "1.heading".
      for (const auto& [part, id] : card.slots) tree.slots[number + "." + part] = id;
      cardElements.push_back(std::move(card.element));
    }
    // plain is now the number of plain slots, so the row sorts after them even if the layout lists
    // a card role first.
    Json row = container(rowId, sectionElementId, sectionId + ".row", plain, "100%", rowHeight);
    row["content"] = Json{{"layout", mcpLayoutObject("horizontal", true)},
                          {"background", Json{{"color", theme.canvasColor}}},
                          {"children", std::move(cardElements)}};
    children.push_back(std::move(row));
    height += rowShare;
  }

  tree.height = height;
  tree.element = mcpLayoutSectionElement(sectionElementId, bodyId, sectionId, sortOrder, y, height,
                                         Json{{"color", theme.canvasColor}}, "vertical", false,
                                         std::move(children));
  return tree;
}

// Splits at the first dot and accepts only digits before it, with an optional sign that stays in
// the result: "+1.text" gives "+1" and "text". "picture" and "a.text" give nothing, and
// mcpLayoutStack then treats them as plain slots.
std::optional<std::pair<std::string, std::string>> mcpLayoutCardPart(std::string_view role) {
  size_t dot = role.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view number = role.substr(0, dot);
  std::string_view digits = number;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::make_pair(std::string(number), std::string(role.substr(dot + 1)));
}

McpLayoutCardTree mcpLayoutCard(const std::string& sectionId, const std::string& number,
                                const std::map<std::string, McpLayoutSlotDef>& parts,
                                const McpLayoutTexts& texts, const std::string& rowId,
                                const McpThemeDef& theme) {
  McpLayoutCardTree card;
  std::string cardId = mcpNewElementId();
  std::string prefix = sectionId + "." + number;
  Json children = Json::array();

  // The picture is found by its text alone, while the heading and the text also need their
  // definition in parts.
  std::string pictureText = textOf(texts, number + ".picture");
  bool hasPicture = !pictureText.empty();
  if (hasPicture) {
    std::string id = mcpNewElementId();
    Json picture = container(id, cardId, prefix + ".picture", 0, "100%", cardPictureHeight);
    picture["content"] = Json{{"background", coverBackground(std::string(pictureShade), pictureText)}};
    children.push_back(std::move(picture));
    card.slots["picture"] = id;
  }

  // The texts start 16 below a 280 high picture, or 24 from the top without one.
  int64_t y = hasPicture ? 296 : 24;
  // Place 0 is kept for the picture, whether or not there is one.
  int64_t place = 1;
  for (std::string part : {"heading", "text"}) {
    auto def = parts.find(part);
    std::string text = textOf(texts, number + "." + part);
    if (def == parts.end() || text.empty()) continue;
    std::string id = mcpNewElementId();
    Json e = mcpLayoutElement(id, cardId, prefix + "." + part, text, place, def->second, theme, y);
    e["width"] = "100%";
    e["content"] = Json{{"text", mcpLayoutHTML(theme.textColor, part == "heading" ? 20 : 15, text)}};
    if (part == "heading") {
      e["height"] = 36;
      y += 44;
    } else {
      y += 36;
    }
    card.slots[part] = id;
    children.push_back(std::move(e));
    ++place;
  }

  // Without a picture the height follows y: a heading and a text give 24 + 44 + 36 + 16 = 120.
  // Three cards at 32% take 96% of the row, and flexGrow shares out the rest.
  Json element = container(cardId, rowId, prefix, 0, "32%", hasPicture ? cardHeightWithPicture : y + 16);
  element["flexGrow"] = 1;
  element["content"] = Json{{"layout", mcpLayoutObject("vertical", false)},
                            {"background", Json{{"color", cardColor(theme.id)}}},
                            {"children", std::move(children)}};
  card.element = std::move(element);
  return card;
}

}  // namespace tandem
