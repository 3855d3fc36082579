/*
 * Checks the layout and theme tables, the brief and catalog records built from them, the guide
 * resource, and the two tools that hand those records to a client. The plain tests call the table
 * and text functions directly and need no website. The CatalogTools tests run tool handlers,
 * mostly in a session bound to a website, and compare the answers with what the record functions
 * give. Exact values are therefore pinned in the plain tests, while the fixture tests cover
 * trimming, refusals and registration. Many wants are whole JSON strings, so a change of key order
 * fails them too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/layouts/composition_guide.hpp"
#include "mcp/layouts/composition_tools.hpp"
#include "mcp/layouts/layout_tables.hpp"
#include "mcp/projects.hpp"
#include "mcp/mcp_stores.hpp"
#include "mcp_server/mcp_server.hpp"
#include "mcp_session_fixture.hpp"
#include "project_fixture.hpp"

using namespace tandem;

namespace {

// Gives an empty string when the content is no array, has no items, or the first item lacks a text
// member. A malformed answer then shows up as a failed comparison.
std::string textOf(const McpCallResult& r) {
  if (!r.content.is_array() || r.content.empty()) return {};
  return r.content[0].value("text", std::string());
}

// A State with one website whose project the session "layouts" has open.
struct CatalogTools : ::testing::Test {
  // Members are built in the order they are declared: state needs the builder's config, session
  // needs stores, and ctx refers into session.
  testutil::BuilderFixture builder;
  State state{builder.config()};
  McpStores stores;
  testutil::McpTestSession session{stores, "layouts-catalog"};
  McpCallContext& ctx = session.ctx;

  void SetUp() override {
    // The website has to exist before the session is bound to its domain.
    builder.addWebsite("site.test");
    session.bind("site.test");
  }

  McpCallResult call(const McpToolHandler& handler, Json arguments) {
    return session.call(handler, std::move(arguments));
  }
};

}  // namespace

TEST(McpLayoutCatalog, BriefOfEachLayout) {
  const struct {
    std::string layout;
    size_t slots;
    // A layout without sourced slots has the JSON value null here, not an empty array; portfolio
    // is that case.
    std::string doNotInvent;  // as JSON
    std::vector<std::string> sourced;  // "slot id=source", in order
  } cases[] = {
      {"local_service", 14, R"(["address","reviews","price"])",
       {"reach.text=address", "proof.text=reviews", "price.text=price"}},
      {"catalog", 20, R"(["price"])", {"price.text=price"}},
      {"portfolio", 10, "null", {}},
      {"lead", 10, R"(["reviews"])", {"proof.text=reviews"}},
      {"card", 8, R"(["address"])", {"reach.text=address"}},
  };
  for (const auto& c : cases) {
    auto layout = mcpLayoutByID(c.layout);
    ASSERT_TRUE(layout) << c.layout;
    // OrderedJson keeps keys in the order they were added, so the string comparisons below also
    // pin the order id, required, max.
    OrderedJson brief = mcpLayoutBriefOf(*layout);
    EXPECT_EQ(brief["layout"], c.layout);
    EXPECT_EQ(brief["job"], layout->job);
    EXPECT_EQ(writeJson(brief["themes"]), R"(["light","dark","editorial","soft"])");
    EXPECT_EQ(brief["slots"].size(), c.slots) << c.layout;
    EXPECT_EQ(writeJson(brief["doNotInvent"]), c.doNotInvent) << c.layout;
    std::vector<std::string> sourced;
    // Only a sourced slot has the key source, so the check comes before the read. For
    // local_service the sources come out as address, reviews, price, the same order as in
    // doNotInvent.
    for (const auto& slot : brief["slots"])
      if (slot.contains("source"))
        sourced.push_back(slot["id"].get<std::string>() + "=" + slot["source"].get<std::string>());
    EXPECT_EQ(sourced, c.sourced) << c.layout;
    // The hero opens every layout: only its heading, text and button are required.
    EXPECT_EQ(writeJson(brief["slots"][0]), R"({"id":"hero.heading","required":true,"max":80})");
    EXPECT_EQ(writeJson(brief["slots"][2]), R"({"id":"hero.picture","required":false,"max":200})");
    // The sum is 3 for each layout: hero.heading, hero.text and hero.button. A required slot added
    // to a later section would make it 4.
    int required = 0;
    for (const auto& slot : brief["slots"]) required += slot["required"].get<bool>() ? 1 : 0;
    EXPECT_EQ(required, 3) << c.layout;
  }
}

TEST(McpLayoutCatalog, CatalogBriefInFull) {
  OrderedJson brief = mcpLayoutBriefOf(*mcpLayoutByID("catalog"));
  std::vector<std::string> ids;
  for (const auto& slot : brief["slots"]) ids.push_back(slot["id"]);
  // The 20 ids are 4 of the hero, items.heading, 3 products with 3 slots each, and 2 each for
  // details, price and book: 4 + 1 + 9 + 6. The indexes 5, 6 and 19 below count into this list.
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "hero.heading", "hero.text", "hero.picture", "hero.button", "items.heading",
                     "items.1.heading", "items.1.text", "items.1.picture", "items.2.heading", "items.2.text",
                     "items.2.picture", "items.3.heading", "items.3.text", "items.3.picture", "details.heading",
                     "details.text", "price.heading", "price.text", "book.heading", "book.button"}));
  // The brief asks for shorter texts than the lookup by name allows: mcpLayoutMax gives 80 for
  // items.1.heading and 400 for items.1.text.
  EXPECT_EQ(writeJson(brief["slots"][5]), R"({"id":"items.1.heading","required":false,"max":40})");
  EXPECT_EQ(writeJson(brief["slots"][6]), R"({"id":"items.1.text","required":false,"max":80})");
  EXPECT_EQ(writeJson(brief["slots"][19]), R"({"id":"book.button","required":false,"max":40})");
  EXPECT_EQ(brief["rule"],
            "Do not fill a slot whose source is price, address or reviews unless the user gave you that text. "
            "Leave it out of layouts.apply. A product is items.1.heading and items.1.picture, then items.2 and "
            "items.3. Do not put several products in one text.");
  // The lead layout has no product slots, so its rule ends before the sentences about products.
  EXPECT_EQ(mcpLayoutBriefOf(*mcpLayoutByID("lead"))["rule"],
            "Do not fill a slot whose source is price, address or reviews unless the user gave you that text. "
            "Leave it out of layouts.apply.");
  // Keys in record order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : brief.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"layout", "job", "themes", "slots", "doNotInvent", "rule"}));
}

TEST(McpLayoutCatalog, Lookups) {
  EXPECT_EQ(mcpLayoutIDs(), "local_service, catalog, portfolio, lead, card");
  EXPECT_EQ(mcpThemeIDs(), "light, dark, editorial, soft");
  // Ids match exactly, in letter case and in blanks. Trimming is left to the tool, which does
  // accept catalog with blanks around it.
  EXPECT_FALSE(mcpLayoutByID("Catalog"));
  EXPECT_FALSE(mcpLayoutByID(" catalog"));
  // The empty id falls back to light, while an unknown id gives no theme at all.
  ASSERT_TRUE(mcpThemeByID(""));
  EXPECT_EQ(mcpThemeByID("")->id, "light");
  EXPECT_FALSE(mcpThemeByID("Light"));
  auto soft = mcpThemeByID("soft");
  ASSERT_TRUE(soft);
  EXPECT_EQ(soft->canvasColor, "#f3eef6");
  EXPECT_EQ(soft->textColor, "#2c2430");
  EXPECT_EQ(soft->buttonColor, "#6b4c7a");
  EXPECT_EQ(soft->buttonTextColor, "#ffffff");
  // Each lookup hands out a copy.
  auto layout = mcpLayoutByID("card");
  layout->sections.clear();
  EXPECT_EQ(mcpLayoutByID("card")->sections.size(), 3u);
  // Nine is three products with a heading, a text and a picture each.
  EXPECT_EQ(mcpLayoutItems().size(), 9u);
  EXPECT_EQ(mcpLayoutHero().slots.size(), 4u);
  auto picture = mcpLayoutPicture();
  EXPECT_EQ(picture.role, "picture");
  EXPECT_EQ(picture.className, "Gallery");
  EXPECT_EQ(picture.max, 200);
  EXPECT_EQ(picture.height, 180);
}

TEST(McpLayoutCatalog, CatalogRecord) {
  OrderedJson catalog = mcpLayoutCatalogOf();
  EXPECT_EQ(writeJson(catalog["themes"]),
            R"([{"id":"light","title":"Light"},{"id":"dark","title":"Dark"},{"id":"editorial","title":"Editorial"},)"
            R"({"id":"soft","title":"Soft"}])");
  ASSERT_EQ(catalog["layouts"].size(), 5u);
  EXPECT_EQ(writeJson(catalog["layouts"][3]), R"({"id":"lead","title":"Lead","job":"One offer and a way to ask."})");
  // Only the first sentence and the closing paragraph of the advice are pinned; the words between
  // them may change without failing this test.
  std::string next = catalog["next"];
  EXPECT_TRUE(next.starts_with("Do not call layouts.apply. ")) << next;
  EXPECT_TRUE(next.ends_with(mcpLayoutElementParagraph())) << next;
}

TEST(McpLayoutCatalog, SharedParagraphs) {
  // Both paragraphs are read from their functions and looked up inside the longer texts. An edit
  // to a paragraph therefore carries over, and only its place in each text is pinned.
  const std::string& element = mcpLayoutElementParagraph();
  const std::string& screenshot = mcpLayoutScreenshotParagraph();
  EXPECT_TRUE(mcpLayoutsListDescription().starts_with(
      "Do not use this to design a page. layouts.apply draws the same frame on every site. " + element + " "));
  EXPECT_TRUE(mcpLayoutsListDescription().ends_with(screenshot));
  EXPECT_NE(mcpLayoutsApplyDescription().find(element), std::string::npos);
  // In the guide the two paragraphs follow each other with blank lines around them, which Markdown
  // needs to keep them apart.
  EXPECT_NE(mcpCompositionGuide().find("\n\n" + element + "\n\n" + screenshot + "\n\n"), std::string::npos);
  EXPECT_TRUE(mcpCompositionGuide().starts_with("# How a page is built\n\n"));
  EXPECT_TRUE(mcpCompositionGuide().ends_with("Do not invent a price, an address, or a review.\n"));
}

TEST(McpLayoutCatalog, CompositionResource) {
  McpServer server("s", "1", "", {});
  mcpServeComposition(nullptr);  // nothing to add it to
  mcpServeComposition(&server);
  auto resources = server.resources();
  // One entry after two calls: the null call left nothing behind and the second added the guide
  // once.
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].uri, "tandem://composition.md");
  EXPECT_EQ(resources[0].name, "composition.md");
  EXPECT_EQ(resources[0].mimeType, "text/markdown");
  // The size is in bytes, as std::string counts it, not in characters.
  EXPECT_EQ(resources[0].size, static_cast<int64_t>(mcpCompositionGuide().size()));

  auto read = server.handleRequest({}, "resources/read", OrderedJson{{"uri", "tandem://composition.md"}});
  ASSERT_TRUE(read);
  // The answer must hold exactly this one item, whose text is the whole guide.
  OrderedJson want = OrderedJson::array();
  want.push_back(OrderedJson{{"uri", "tandem://composition.md"}, {"mimeType", "text/markdown"},
                             {"text", mcpCompositionGuide()}});
  EXPECT_EQ(writeJson((*read)["contents"]), writeJson(want));
}

TEST_F(CatalogTools, ListAndBrief) {
  auto list = call(mcpLayoutsList(state, stores), Json::object());
  ASSERT_FALSE(list.isError) << textOf(list);
  EXPECT_EQ(textOf(list), writeJson(mcpLayoutCatalogOf()));
  // The same record is sent twice, once as text and once as structured content.
  ASSERT_TRUE(list.structuredContent);
  EXPECT_EQ(writeJson(*list.structuredContent), writeJson(mcpLayoutCatalogOf()));

  // The tool trims the id before the lookup, which itself accepts no blanks.
  auto brief = call(mcpLayoutsBrief(state, stores), Json{{"layout", " catalog\t"}});
  ASSERT_FALSE(brief.isError) << textOf(brief);
  EXPECT_EQ(textOf(brief), writeJson(mcpLayoutBriefOf(*mcpLayoutByID("catalog"))));

  const std::string ids = "layouts.list returns local_service, catalog, portfolio, lead, card";
  // A layout that is missing or is no string reads as the empty id and is refused; there is no
  // default as there is for the empty theme id. The last case is trimmed first and quoted
  // afterwards, so its line break is gone and its inner quote is escaped.
  const struct {
    Json arguments;
    std::string want;
  } refused[] = {
      {Json{{"layout", "Catalog"}}, "unknown layout \"Catalog\": " + ids},
      {Json{{"layout", 5}}, "unknown layout \"\": " + ids},
      {Json::object(), "unknown layout \"\": " + ids},
      {Json{{"layout", "a\"b\n"}}, "unknown layout \"a\\\"b\": " + ids},
  };
  for (const auto& c : refused) {
    auto r = call(mcpLayoutsBrief(state, stores), c.arguments);
    EXPECT_TRUE(r.isError) << c.want;
    EXPECT_EQ(textOf(r), c.want);
  }
}

TEST_F(CatalogTools, NoProject) {
  // This session id was never bound, so it has no open project, although the fixture's own session
  // has one.
  McpCallContext other{"layouts-no-project", nullptr};
  McpCallRequest r;
  for (const auto& handler : {mcpLayoutsList(state, stores), mcpLayoutsBrief(state, stores)}) {
    // The request carries no arguments, so for layouts.brief the check for an open project must
    // come before the check of layout.
    auto result = handler(other, r);
    EXPECT_TRUE(result.isError);
    EXPECT_TRUE(textOf(result).starts_with("no project is open")) << textOf(result);
  }
}

TEST_F(CatalogTools, Registered) {
  McpServer server("s", "1", "", {});
  mcpRegisterCompositionTools(server, state, stores);
  auto tools = server.tools();
  // At least two, because the same call registers more tools; LayoutTools.Registered pins the full
  // list and its order.
  ASSERT_GE(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "layouts.list");
  EXPECT_EQ(tools[1].name, "layouts.brief");
  EXPECT_TRUE(tools[0].hints.readOnly && tools[0].hints.idempotent);
  EXPECT_FALSE(tools[0].hints.destructive || tools[0].hints.openWorld);
  EXPECT_EQ(writeJson(tools[1].inputSchema["required"]), R"(["layout"])");
  EXPECT_EQ(tools[1].inputSchema["properties"]["layout"]["description"],
            "Layout id from layouts.list, for example \"local_service\".");
}
