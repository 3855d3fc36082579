/*
 * Holds the layouts and themes as constexpr rows and turns them into the owning records the tools
 * work with. A layout row names its sections, and sectionOf expands each name into slots from the
 * hero, card or plain section tables. The expanded lists are built on first use and kept for the
 * life of the process; lookups hand out copies of their entries. The catalogue and the brief are
 * JSON views of the same lists, so a change to a row reaches the lookups, the error texts and the
 * tool answers together.
 */
#include "mcp/layouts/layout_tables.hpp"

#include <algorithm>
#include <array>

#include "mcp/layouts/composition_guide.hpp"

namespace tandem {
namespace {

// The views point at string literals, which lets the tables be constexpr. A role carries no
// section name; the brief adds that later.
struct SlotRow {
  std::string_view role;
  std::string_view className;
  bool required;
  std::string_view source;
  int64_t max;
  int64_t height;
};

// The heading, text and button here are the only required slots in the tables. As the layouts
// below all start with hero, each brief has at least these three.
constexpr std::array<SlotRow, 4> heroSlots = {{
    {"heading", "TextArea", true, "", 80, 56},
    {"text", "TextArea", true, "", 400, 96},
    {"picture", "Gallery", false, "", 200, 180},
    {"button", "Button", true, "", 40, 48},
}};

// The three parts of one card of "items", repeated for the cards 1 to 3.
constexpr std::array<SlotRow, 3> cardSlots = {{
    {"heading", "TextArea", false, "", 40, 56},
    {"text", "TextArea", false, "", 80, 48},
    {"picture", "Gallery", false, "", 200, 180},
}};
constexpr int cardCount = 3;

// Put first in each section except hero, and optional there.
constexpr SlotRow headingSlot = {"heading", "TextArea", false, "", 80, 56};

// The second slot of every section but hero and items.
struct SectionRow {
  std::string_view id;
  SlotRow second;
};

// A source marks text that must come from the user; here reach, proof and price have one. A
// section id used in a layout row but absent from this table raises no error: sectionOf gives it
// the heading alone.
constexpr std::array<SectionRow, 8> plainSections = {{
    {"offer", {"text", "TextArea", false, "", 400, 96}},
    {"details", {"text", "TextArea", false, "", 400, 96}},
    {"work", {"text", "TextArea", false, "", 400, 96}},
    {"about", {"text", "TextArea", false, "", 400, 96}},
    {"reach", {"text", "TextArea", false, "address", 400, 96}},
    {"proof", {"text", "TextArea", false, "reviews", 400, 96}},
    {"price", {"text", "TextArea", false, "price", 400, 96}},
    {"book", {"button", "Button", false, "", 40, 48}},
}};

struct LayoutRow {
  std::string_view id;
  std::string_view title;
  std::string_view job;
  // The order here is the order of the sections in the layout. Six is the room per row, so a
  // longer layout needs a larger array.
  std::array<std::string_view, 6> sections;  // "" past the last
};

constexpr std::array<LayoutRow, 5> layoutRows = {{
    {"local_service", "Local service",
     "A local business: what you offer, how to get there, proof, price, a way to book.",
     {"hero", "offer", "reach", "proof", "price", "book"}},
    {"catalog", "Catalog", "A list of things: up to three product cards, the details, the price, a way to book.",
     {"hero", "items", "details", "price", "book", ""}},
    {"portfolio", "Portfolio", "Work you show: the work, who you are, a way to book.",
     {"hero", "work", "about", "book", "", ""}},
    {"lead", "Lead", "One offer and a way to ask.", {"hero", "offer", "proof", "book", "", ""}},
    {"card", "Card", "A short page: the offer and how to get there.", {"hero", "offer", "reach", "", "", ""}},
}};

struct ThemeRow {
  std::string_view id;
  std::string_view title;
  std::string_view canvas;
  std::string_view text;
  std::string_view button;
  std::string_view buttonText;
};

constexpr std::array<ThemeRow, 4> themeRows = {{
    {"light", "Light", "#ffffff", "#141210", "#141210", "#ffffff"},
    {"dark", "Dark", "#141210", "#f5f5f5", "#f5f5f5", "#141210"},
    {"editorial", "Editorial", "#f7f4ef", "#1a1a1a", "#1a1a1a", "#f7f4ef"},
    {"soft", "Soft", "#f3eef6", "#2c2430", "#6b4c7a", "#ffffff"},
}};

// The three sources are spelled out in this text as well as in plainSections, so a new source has
// to be added in both places.
constexpr std::string_view briefRule =
    "Do not fill a slot whose source is price, address or reviews unless the user gave you that text. "
    "Leave it out of layouts.apply.";
constexpr std::string_view catalogRule =
    " A product is items.1.heading and items.1.picture, then items.2 and items.3. Do not put several "
    "products in one text.";

// The role is passed apart from the row because a card slot needs its number in front: the row
// "heading" becomes "2.heading" for the second card.
McpLayoutSlotDef slotOf(const SlotRow& row, std::string role) {
  return McpLayoutSlotDef{std::move(role),    std::string(row.className), row.required,
                          std::string(row.source), row.max,               row.height};
}

// For example, "price" gives a heading and a text whose source is "price", while "items" gives its
// own heading and then nine card slots, ten in total.
McpLayoutSectionDef sectionOf(std::string_view id) {
  if (id == "hero") return mcpLayoutHero();
  McpLayoutSectionDef section{std::string(id), {slotOf(headingSlot, std::string(headingSlot.role))}};
  if (id == "items") {
    for (auto& slot : mcpLayoutItems()) section.slots.push_back(std::move(slot));
    return section;
  }
  for (const auto& row : plainSections)
    if (row.id == id) section.slots.push_back(slotOf(row.second, std::string(row.second.role)));
  return section;
}

// A template because the layout and theme arrays differ in both row type and length; it needs only
// an id in the row.
template <typename Row>
std::string joinIds(const Row& rows) {
  std::string out;
  for (const auto& row : rows) {
    if (!out.empty()) out += ", ";
    out += row.id;
  }
  return out;
}

}  // namespace

McpLayoutSectionDef mcpLayoutHero() {
  McpLayoutSectionDef hero{"hero", {}};
  for (const auto& row : heroSlots) hero.slots.push_back(slotOf(row, std::string(row.role)));
  return hero;
}

std::vector<McpLayoutSlotDef> mcpLayoutItems() {
  std::vector<McpLayoutSlotDef> slots;
  // The card number is the outer loop, so the parts of one card stay together: 1.heading, 1.text,
  // 1.picture, then 2.heading.
  for (int n = 1; n <= cardCount; ++n)
    for (const auto& row : cardSlots) slots.push_back(slotOf(row, std::to_string(n) + "." + std::string(row.role)));
  return slots;
}

// These values repeat the picture rows of heroSlots and cardSlots, so a new limit or height has to
// be changed in all three.
McpLayoutSlotDef mcpLayoutPicture() { return McpLayoutSlotDef{"picture", "Gallery", false, "", 200, 180}; }

const std::vector<McpLayoutDef>& mcpLayouts() {
  // A function-local static is initialised once even when several threads make the first call, and
  // the returned reference stays valid afterwards.
  static const std::vector<McpLayoutDef> layouts = [] {
    std::vector<McpLayoutDef> out;
    for (const auto& row : layoutRows) {
      McpLayoutDef layout{std::string(row.id), std::string(row.title), std::string(row.job), {}};
      for (auto id : row.sections)
        if (!id.empty()) layout.sections.push_back(sectionOf(id));
      out.push_back(std::move(layout));
    }
    return out;
  }();
  return layouts;
}

const std::vector<McpThemeDef>& mcpThemes() {
  static const std::vector<McpThemeDef> themes = [] {
    std::vector<McpThemeDef> out;
    for (const auto& row : themeRows)
      out.push_back(McpThemeDef{std::string(row.id), std::string(row.title), std::string(row.canvas),
                                std::string(row.text), std::string(row.button), std::string(row.buttonText)});
    return out;
  }();
  return themes;
}

// Matching is exact, so "" and "Catalog" find nothing. The caller gets its own copy and may move
// out of it without touching the shared list.
std::optional<McpLayoutDef> mcpLayoutByID(std::string_view id) {
  for (const auto& layout : mcpLayouts())
    if (layout.id == id) return layout;
  return std::nullopt;
}

std::optional<McpThemeDef> mcpThemeByID(std::string_view id) {
  // This makes the theme argument optional in layouts.apply: an absent one arrives as "" and
  // becomes light, while an unknown name still gives nullopt.
  if (id.empty()) id = "light";
  for (const auto& theme : mcpThemes())
    if (theme.id == id) return theme;
  return std::nullopt;
}

const std::string& mcpLayoutIDs() {
  // Joined from the rows themselves, giving "local_service, catalog, portfolio, lead, card", so
  // the refusals that quote it follow the table.
  static const std::string ids = joinIds(layoutRows);
  return ids;
}

const std::string& mcpThemeIDs() {
  static const std::string ids = joinIds(themeRows);
  return ids;
}

// Only what is needed to choose goes in; slots and limits are left to the brief, and theme colours
// are not listed.
OrderedJson mcpLayoutCatalogOf() {
  OrderedJson layouts = OrderedJson::array();
  for (const auto& layout : mcpLayouts()) {
    OrderedJson info = OrderedJson::object();
    info["id"] = layout.id;
    info["title"] = layout.title;
    info["job"] = layout.job;
    layouts.push_back(std::move(info));
  }
  OrderedJson themes = OrderedJson::array();
  for (const auto& theme : mcpThemes()) {
    OrderedJson info = OrderedJson::object();
    info["id"] = theme.id;
    info["title"] = theme.title;
    themes.push_back(std::move(info));
  }
  OrderedJson out = OrderedJson::object();
  out["layouts"] = std::move(layouts);
  out["themes"] = std::move(themes);
  out["next"] = mcpLayoutsListNext();
  return out;
}

OrderedJson mcpLayoutBriefOf(const McpLayoutDef& layout) {
  std::string rule(briefRule);
  // The test is on the layout id, not on the "items" section, so another layout that used "items"
  // would not get this sentence.
  if (layout.id == "catalog") rule += catalogRule;
  OrderedJson themes = OrderedJson::array();
  for (const auto& theme : mcpThemes()) themes.push_back(theme.id);

  OrderedJson slots = OrderedJson::array();
  // Distinct sources in the order they are first met. local_service gives address, reviews, price;
  // portfolio gives none, and its list becomes null.
  std::vector<std::string> sources;
  for (const auto& section : layout.sections) {
    for (const auto& slot : section.slots) {
      OrderedJson info = OrderedJson::object();
      // This joined form is the slot id clients send back, for example "hero.heading", or
      // "items.1.heading" for section "items" and role "1.heading".
      info["id"] = section.id + "." + slot.role;
      info["required"] = slot.required;
      if (!slot.source.empty()) {
        info["source"] = slot.source;
        if (std::find(sources.begin(), sources.end(), slot.source) == sources.end()) sources.push_back(slot.source);
      }
      info["max"] = slot.max;
      slots.push_back(std::move(info));
    }
  }

  OrderedJson out = OrderedJson::object();
  out["layout"] = layout.id;
  out["job"] = layout.job;
  out["themes"] = std::move(themes);
  out["slots"] = std::move(slots);
  // A layout without sourced slots has no list at all, which reads as null.
  out["doNotInvent"] = sources.empty() ? OrderedJson(nullptr) : OrderedJson(sources);
  out["rule"] = std::move(rule);
  return out;
}

}  // namespace tandem
