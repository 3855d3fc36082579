/*
 * Checks the element trees the layout planner builds, both as whole JSON documents and through
 * single heights, positions and colours. The whole-tree tests plan one section by layout, theme
 * and texts, swap its element ids for stable numbers and compare the written JSON with a stored
 * literal. One IdNames object must serve the tree first and the slot map after it, because the
 * first use of an id fixes its number. The remaining tests read chosen fields of planned sections,
 * or call the card helpers directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/layouts/layout_tables.hpp"
#include "mcp/layouts/section_compose.hpp"
#include "mcp/layouts/section_trees.hpp"
#include "mcp/project/element_ids.hpp"

using namespace tandem;

namespace {

// Every new element id replaced by "#1", "#2", ... in the order the writer meets them, so a tree
// can be compared whole; `names` keeps the mapping for the slot maps.
struct IdNames {
  std::map<std::string, std::string> names;
  std::string of(const std::string& id) {
    // The emplace leaves a known id untouched, so repeated uses share one name. A new entry is
    // already counted when its number is made: the first id gives size 1 and becomes "#1".
    auto [it, added] = names.emplace(id, "");
    if (added) it->second = "#" + std::to_string(names.size());
    return it->second;
  }
  // Rebuilds the value recursively and replaces each string that passes the id check, whatever key
  // holds it. That keeps links intact: a child's "parentId" and its parent's "id" end up with the
  // same number.
  Json normalised(const Json& value) {
    if (value.is_string()) {
      const auto& s = value.get_ref<const std::string&>();
      // Other strings pass through unchanged, which is why the root's parentId still reads "body"
      // in the expected trees.
      return mcpElementIdIsValid(s) ? Json(of(s)) : value;
    }
    if (value.is_array()) {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(normalised(item));
      return out;
    }
    if (value.is_object()) {
      Json out = Json::object();
      // Keys are visited in sorted order, so "content" with its children comes before the
      // element's own "id". Numbers therefore start at the innermost first child: in heroCoverTree
      // the heading is #1, its parent hero.copy is #2 and the root is only #5.
      for (const auto& [k, v] : value.items()) out[k] = normalised(v);
      return out;
    }
    return value;
  }
  // Gives "role=#n" pairs separated by spaces, sorted by role because the map is ordered. Call it
  // after normalised() on the same object; called first, it would hand out numbers in role order
  // and the tree would no longer match its literal.
  std::string slots(const std::map<std::string, std::string>& slotMap) {
    std::string out;
    for (const auto& [role, id] : slotMap) out += (out.empty() ? "" : " ") + role + "=" + of(id);
    return out;
  }
};

// The one planned section of `sectionId`.
McpLayoutBuilt planned(const std::string& layout, const std::string& theme, McpLayoutTexts texts,
                       const std::string& sectionId) {
  // The layout and theme names must exist in the tables, since both lookups are dereferenced
  // directly.
  auto plan = mcpLayoutPlan(*mcpLayoutByID(layout), *mcpThemeByID(theme), "body", texts);
  // A non-fatal check, as gtest's ASSERT macros need a void function. A failed plan therefore
  // carries on to the ADD_FAILURE below, and the caller receives an empty result.
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().text());
  if (plan)
    for (auto& built : *plan)
      if (built.id == sectionId) return built;
  ADD_FAILURE() << "no section " << sectionId;
  return {};
}

const McpLayoutTexts hero = {
    {"hero.heading", "Fresh bread"}, {"hero.text", "Baked every morning."}, {"hero.button", "Visit"}};

// Takes its base by value, so the shared `hero` map stays unchanged. For a key present in both
// maps, the entry from `more` wins.
McpLayoutTexts with(McpLayoutTexts texts, const McpLayoutTexts& more) {
  for (const auto& [k, v] : more) texts[k] = v;
  return texts;
}

// The trees as the plan writes them, ids numbered in the order the JSON writer meets them.

const char* const heroCoverTree =
    R"JSON({"class":"LayoutElement","content":{"background":{"color":"#ffffff"},"children":[{"class":"LayoutElement","con)JSON"
    R"JSON(tent":{"background":{"color":"#ffffff"},"children":[{"class":"TextArea","content":{"text":"\u003cp\u003e\u003c)JSON"
    R"JSON(span style=\"color:#141210;font-size:56px\"\u003eFresh bread\u003c/span\u003e\u003c/p\u003e"},"height":150,"id)JSON"
    R"JSON(":"#1","name":"hero.heading","parentId":"#2","sortOrder":0,"width":"100%","x":0,"y":0},{"class":"TextArea","co)JSON"
    R"JSON(ntent":{"text":"\u003cp\u003e\u003cspan style=\"color:#141210;font-size:18px\"\u003eBaked every morning.\u003c)JSON"
    R"JSON(/span\u003e\u003c/p\u003e"},"height":96,"id":"#3","name":"hero.text","parentId":"#2","sortOrder":1,"width":"10)JSON"
    R"JSON(0%","x":0,"y":0},{"class":"Button","content":{"bgNormal":{"color":"#141210"},"text":"Visit","txtNormal":{"colo)JSON"
    R"JSON(r":"#ffffff","size":16}},"height":48,"id":"#4","name":"hero.button","parentId":"#2","sortOrder":2,"width":"100)JSON"
    R"JSON(%","x":0,"y":0}],"layout":{"hAlign":"center","hSpacing":"space-between","type":"vertical","vAlign":"center","v)JSON"
    R"JSON(Spacing":"flex-start","wrap":"nowrap","wrapRes":"phone"},"padding":{"paddingBottom":80,"paddingLeft":72,"paddi)JSON"
    R"JSON(ngRight":48,"paddingTop":80}},"flexGrow":1,"height":"auto","id":"#2","name":"hero.copy","parentId":"#5","sortO)JSON"
    R"JSON(rder":0,"width":"46%","x":0,"y":0},{"class":"LayoutElement","content":{"background":{"color":"#ffffff","image")JSON"
    R"JSON(:"gallery/bread.jpg","position":"center center","repeat":"no-repeat","size":"cover"}},"flexGrow":1,"height":72)JSON"
    R"JSON(0,"id":"#6","name":"hero.picture","parentId":"#5","sortOrder":1,"width":"50%","x":0,"y":0}],"layout":{"hAlign")JSON"
    R"JSON(:"center","hSpacing":"space-between","type":"horizontal","vAlign":"center","vSpacing":"flex-start","wrap":"now)JSON"
    R"JSON(rap","wrapRes":"phone"}},"height":720,"id":"#5","name":"hero","parentId":"body","sortOrder":0,"width":"100%",")JSON"
    R"JSON(x":0,"y":0})JSON";
// Only elements filled from a text have a role here. The root #5 and the wrapper #2 are missing
// because they exist for layout alone.
const char* const heroCoverSlots = "button=#4 heading=#1 picture=#6 text=#3";

const char* const heroStackTree =
    R"JSON({"class":"LayoutElement","content":{"background":{"color":"#ffffff"},"children":[{"class":"TextArea","content")JSON"
    R"JSON(:{"text":"\u003cp\u003e\u003cspan style=\"color:#141210;font-size:32px\"\u003eFresh bread\u003c/span\u003e\u00)JSON"
    R"JSON(3c/p\u003e"},"height":56,"id":"#1","name":"hero.heading","parentId":"#2","sortOrder":0,"width":"100%","x":0,"y)JSON"
    R"JSON(":0},{"class":"TextArea","content":{"text":"\u003cp\u003e\u003cspan style=\"color:#141210;font-size:16px\"\u00)JSON"
    R"JSON(3eBaked every morning.\u003c/span\u003e\u003c/p\u003e"},"height":96,"id":"#3","name":"hero.text","parentId":"#)JSON"
    R"JSON(2","sortOrder":1,"width":"100%","x":0,"y":0},{"class":"Button","content":{"bgNormal":{"color":"#141210"},"text)JSON"
    R"JSON(":"Visit","txtNormal":{"color":"#ffffff","size":16}},"height":48,"id":"#4","name":"hero.button","parentId":"#2)JSON"
    R"JSON(","sortOrder":2,"width":220,"x":0,"y":0}],"layout":{"hAlign":"center","hSpacing":"space-between","type":"verti)JSON"
    R"JSON(cal","vAlign":"center","vSpacing":"flex-start","wrap":"nowrap","wrapRes":"phone"}},"height":404,"id":"#2","nam)JSON"
    R"JSON(e":"hero","parentId":"body","sortOrder":0,"width":"100%","x":0,"y":0})JSON";
const char* const heroStackSlots = "button=#4 heading=#1 text=#3";

// Three cards with one part each. The heading and text cards place their part at y 24 with
// sortOrder 1, while the picture card has its picture at y 0 with sortOrder 0.
const char* const catalogCardsTree =
    R"JSON({"class":"LayoutElement","content":{"background":{"color":"#f3eef6"},"children":[{"class":"TextArea","content")JSON"
    R"JSON(:{"text":"\u003cp\u003e\u003cspan style=\"color:#2c2430;font-size:32px\"\u003eOur loaves\u003c/span\u003e\u003)JSON"
    R"JSON(c/p\u003e"},"height":56,"id":"#1","name":"items.heading","parentId":"#2","sortOrder":0,"width":"100%","x":0,"y)JSON"
    R"JSON(":0},{"class":"LayoutElement","content":{"background":{"color":"#f3eef6"},"children":[{"class":"LayoutElement")JSON"
    R"JSON(,"content":{"background":{"color":"#ffffff"},"children":[{"class":"TextArea","content":{"text":"\u003cp\u003e\)JSON"
    R"JSON(u003cspan style=\"color:#2c2430;font-size:20px\"\u003eRye\u003c/span\u003e\u003c/p\u003e"},"height":36,"id":"#)JSON"
    R"JSON(3","name":"items.1.heading","parentId":"#4","sortOrder":1,"width":"100%","x":0,"y":24}],"layout":{"hAlign":"ce)JSON"
    R"JSON(nter","hSpacing":"space-between","type":"vertical","vAlign":"center","vSpacing":"flex-start","wrap":"nowrap",")JSON"
    R"JSON(wrapRes":"phone"}},"flexGrow":1,"height":84,"id":"#4","name":"items.1","parentId":"#5","sortOrder":0,"width":")JSON"
    R"JSON(32%","x":0,"y":0},{"class":"LayoutElement","content":{"background":{"color":"#ffffff"},"children":[{"class":"L)JSON"
    R"JSON(ayoutElement","content":{"background":{"color":"#141210","image":"gallery/sour.jpg","position":"center center")JSON"
    R"JSON(,"repeat":"no-repeat","size":"cover"}},"height":280,"id":"#6","name":"items.2.picture","parentId":"#7","sortOr)JSON"
    R"JSON(der":0,"width":"100%","x":0,"y":0}],"layout":{"hAlign":"center","hSpacing":"space-between","type":"vertical",")JSON"
    R"JSON(vAlign":"center","vSpacing":"flex-start","wrap":"nowrap","wrapRes":"phone"}},"flexGrow":1,"height":460,"id":"#)JSON"
    R"JSON(7","name":"items.2","parentId":"#5","sortOrder":0,"width":"32%","x":0,"y":0},{"class":"LayoutElement","content)JSON"
    R"JSON(":{"background":{"color":"#ffffff"},"children":[{"class":"TextArea","content":{"text":"\u003cp\u003e\u003cspan)JSON"
    R"JSON( style=\"color:#2c2430;font-size:15px\"\u003eOnly on Fridays\u003c/span\u003e\u003c/p\u003e"},"height":48,"id")JSON"
    R"JSON(:"#8","name":"items.3.text","parentId":"#9","sortOrder":1,"width":"100%","x":0,"y":24}],"layout":{"hAlign":"ce)JSON"
    R"JSON(nter","hSpacing":"space-between","type":"vertical","vAlign":"center","vSpacing":"flex-start","wrap":"nowrap",")JSON"
    R"JSON(wrapRes":"phone"}},"flexGrow":1,"height":76,"id":"#9","name":"items.3","parentId":"#5","sortOrder":0,"width":")JSON"
    R"JSON(32%","x":0,"y":0}],"layout":{"hAlign":"center","hSpacing":"space-between","type":"horizontal","vAlign":"center)JSON"
    R"JSON(","vSpacing":"flex-start","wrap":"wrap","wrapRes":"phone"}},"height":480,"id":"#5","name":"items.row","parentI)JSON"
    R"JSON(d":"#2","sortOrder":1,"width":"100%","x":0,"y":0}],"layout":{"hAlign":"center","hSpacing":"space-between","typ)JSON"
    R"JSON(e":"vertical","vAlign":"center","vSpacing":"flex-start","wrap":"nowrap","wrapRes":"phone"}},"height":684,"id":)JSON"
    R"JSON("#2","name":"items","parentId":"body","sortOrder":1,"width":"100%","x":0,"y":428})JSON";
// Card roles keep the card number but drop the "items." prefix, and digits sort ahead of letters,
// so the section heading comes last.
const char* const catalogCardsSlots = "1.heading=#3 2.picture=#6 3.text=#8 heading=#1";

}  // namespace

TEST(McpLayoutTrees, HeroCoverWhole) {
  auto built = planned("lead", "light", with(hero, {{"hero.picture", "gallery/bread.jpg"}}), "hero");
  IdNames ids;
  EXPECT_EQ(writeJson(ids.normalised(built.element)), heroCoverTree);
  EXPECT_EQ(ids.slots(built.slots), heroCoverSlots);
  // The id was already numbered as the root of the tree, so this is a lookup. An id from outside
  // the tree would get the next free number, #7, and fail.
  EXPECT_EQ(ids.of(built.elementId), "#5");
}

TEST(McpLayoutTrees, HeroStackWhole) {
  auto built = planned("lead", "light", hero, "hero");
  IdNames ids;
  EXPECT_EQ(writeJson(ids.normalised(built.element)), heroStackTree);
  EXPECT_EQ(ids.slots(built.slots), heroStackSlots);
}

TEST(McpLayoutTrees, CatalogCardsWhole) {
  auto texts = with(hero, {{"items.heading", "Our loaves"},
                           {"items.1.heading", "Rye"},
                           {"items.2.picture", "gallery/sour.jpg"},
                           {"items.3.text", "Only on Fridays"}});
  auto built = planned("catalog", "soft", texts, "items");
  IdNames ids;
  EXPECT_EQ(writeJson(ids.normalised(built.element)), catalogCardsTree);
  EXPECT_EQ(ids.slots(built.slots), catalogCardsSlots);
}

TEST(McpLayoutTrees, CardColoursByTheme) {
  const struct {
    std::string theme;
    std::string color;
  } cases[] = {{"light", "#f3f1ed"}, {"dark", "#221e1a"}, {"editorial", "#ffffff"}, {"soft", "#ffffff"}};
  for (const auto& c : cases) {
    // Only card 2 has a text, so it is the only card built and sits at index 0 of the row.
    auto built = planned("catalog", c.theme, with(hero, {{"items.2.text", "x"}}), "items");
    const Json& row = built.element["content"]["children"][0];
    EXPECT_EQ(row["name"], "items.row");
    EXPECT_EQ(row["sortOrder"], 0);  // no plain slot before it
    EXPECT_EQ(row["content"]["children"][0]["content"]["background"]["color"], c.color) << c.theme;
    // Without a heading the section is 592 high; the heading in catalogCardsTree raises that by 92
    // to 684.
    EXPECT_EQ(built.element["height"], 72 + 520);
  }
}

TEST(McpLayoutTrees, CardParts) {
  // The role is split at its first dot. The part before it must be a number, and the rest is kept
  // whole, so "12.text.x" gives "12" and "text.x".
  EXPECT_EQ(mcpLayoutCardPart("1.heading"), std::make_optional(std::make_pair(std::string("1"), std::string("heading"))));
  EXPECT_EQ(mcpLayoutCardPart("12.text.x"), std::make_optional(std::make_pair(std::string("12"), std::string("text.x"))));
  EXPECT_FALSE(mcpLayoutCardPart("heading"));
  EXPECT_FALSE(mcpLayoutCardPart("a.heading"));
  EXPECT_FALSE(mcpLayoutCardPart(".heading"));

  // A card with all three parts: the picture first, then heading and text below it.
  auto light = *mcpThemeByID("light");
  std::map<std::string, McpLayoutSlotDef> parts;
  // Collects the slot definitions of card 2 under their bare part names: dropping the two
  // characters "2." turns "2.picture" into "picture". The texts below keep the numbered form.
  for (const auto& def : mcpLayoutItems())
    if (def.role.starts_with("2.")) parts[def.role.substr(2)] = def;
  McpLayoutTexts texts = {{"2.picture", "gallery/a.jpg"}, {"2.heading", "H"}, {"2.text", "T"}};
  auto card = mcpLayoutCard("items", "2", parts, texts, "row", light);
  const Json& children = card.element["content"]["children"];
  // Fatal, so that the indexing below cannot run past a shorter array.
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0]["name"], "items.2.picture");
  // With the heights seen in catalogCardsTree, the 280 high picture leaves a gap of 16 before the
  // heading at 296. The 36 high heading ends at 332, and a gap of 8 puts the text at 340.
  EXPECT_EQ(children[1]["y"], 296);
  EXPECT_EQ(children[1]["sortOrder"], 1);
  EXPECT_EQ(children[2]["y"], 340);
  EXPECT_EQ(children[2]["sortOrder"], 2);
  // The same 460 as the card holding only a picture in catalogCardsTree, so heading and text do
  // not make a picture card taller.
  EXPECT_EQ(card.element["height"], 460);
  EXPECT_EQ(card.element["parentId"], "row");
  EXPECT_EQ(card.slots.size(), 3u);
}

// Pins the height of a section for different sets of filled slots. The two "book" rows differ only
// by the heading, which adds 92 (180 to 272). The "items" row has a single text card yet reaches
// the same 684 as the three cards of catalogCardsTree, so the section height does not follow the
// cards' content.
TEST(McpLayoutTrees, StackHeights) {
  const struct {
    std::string layout;
    McpLayoutTexts texts;
    std::string section;
    int64_t height;
  } cases[] = {
      {"lead", hero, "hero", 404},
      {"lead", with(hero, {{"offer.heading", "a"}, {"offer.text", "b"}}), "offer", 320},
      {"lead", with(hero, {{"book.heading", "a"}, {"book.button", "b"}}), "book", 272},
      {"lead", with(hero, {{"book.button", "b"}}), "book", 180},
      {"catalog", with(hero, {{"items.heading", "a"}, {"items.1.text", "b"}}), "items", 684},
  };
  // The planned section is a temporary, and the reference into its JSON stays valid because the
  // comparison ends within the same full expression.
  for (const auto& c : cases) EXPECT_EQ(planned(c.layout, "light", c.texts, c.section).element["height"], c.height);
}
