/*
 * Tests how a ready-made layout gets onto a page of a website kept in SQLite. The lookups are
 * tried first, each on a database handle: the empty body to write into, the page names for the
 * menu bars, and the header and footer blocks. The bar elements are then checked as plain JSON
 * without a database, and at last the whole layouts.apply handler runs, which must refuse bad
 * calls in a fixed order, write nothing for them, and then fill the empty body once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/layouts/layouts_apply.hpp"
#include "mcp/layouts/layout_tables.hpp"
#include "mcp/mcp_stores.hpp"
#include "project_fixture.hpp"

using namespace tandem;

namespace {

// Each row serves one case. "About" must lose its blanks; popup and lost are left out of the names
// by their type, blank, broken and bare because their data holds no usable name. about has all
// three blocks without children, menu has a body but no header, and prices has no elements at all,
// hence no body.
constexpr std::string_view pagesSql = R"SQL(
INSERT INTO `pages` (`id`, `parentId`, `isFront`, `type`, `sortOrder`, `data`) VALUES
  ('about', NULL, 0, 0, 2, '{"name":" About "}'),
  ('menu', NULL, 0, 0, 3, '{"name":"Menu"}'),
  ('popup', NULL, 0, 1, 4, '{"name":"Popup"}'),
  ('prices', NULL, 0, 0, 5, '{"name":"Prices"}'),
  ('blank', NULL, 0, 0, 5, '{"name":"  "}'),
  ('broken', NULL, 0, 0, 6, 'not json'),
  ('contact', NULL, 0, 0, 7, '{"name":"Contact"}'),
  ('lost', NULL, 0, 404, 8, '{"name":"Lost"}'),
  ('bare', NULL, 0, 0, 9, '{"name":5}');
INSERT INTO `elements` (`id`, `pageId`, `parentId`, `class`, `rootBlockType`, `sortOrder`, `data`) VALUES
  ('about-header', 'about', NULL, 'LayoutElement', 'header', 0, '{}'),
  ('about-body', 'about', NULL, 'LayoutElement', 'body', 1, '{}'),
  ('about-footer', 'about', NULL, 'LayoutElement', 'footer', 2, '{}'),
  ('menu-body', 'menu', NULL, 'LayoutElement', 'body', 1, '{}');
)SQL";

// The home page's name as a plain text, so the names read Home, About, Menu, Prices, Contact.
constexpr std::string_view plainHomeSql = R"SQL(
UPDATE `pages` SET `data`='{"name":"Home"}' WHERE `id`='home';
)SQL";

struct ApplyParts : ::testing::Test {
  // Must stay ahead of state, which is initialised from its config.
  testutil::BuilderFixture builder;
  State state{builder.config()};
  McpStores stores;
  std::string dbPath;

  // The second script updates the home page, which the fixture itself creates, so both run as part
  // of adding the website.
  void SetUp() override { dbPath = builder.addWebsite("site.test", true, std::string(pagesSql) + std::string(plainHomeSql)); }
  SqliteDb db() {
    auto db = SqliteDb::open(dbPath);
    EXPECT_TRUE(db);
    return std::move(*db);
  }
  // The condition goes into the SQL as it is, so the caller quotes its values. Sorting by id makes
  // the result comparable; a query that fails gives an empty list.
  std::vector<std::string> ids(const std::string& where) {
    auto handle = db();
    auto rows = handle.query("SELECT `id` FROM `elements` WHERE " + where + " ORDER BY `id`", {});
    std::vector<std::string> out;
    while (rows && *rows->step()) out.push_back(rows->columnText(0));
    return out;
  }
};

}  // namespace

// Success yields the id of the body element, the parent for new sections. A missing page, a page
// without a body and a body with elements each have their own message, and the last one points to
// sections.fill.
TEST_F(ApplyParts, EmptyBody) {
  auto handle = db();
  auto body = mcpLayoutEmptyBody(handle, "about");
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "about-body");
  const struct {
    std::string page;
    std::string want;
  } refused[] = {
      {"nope", "page 'nope' not found"},
      {"prices", "page 'prices' has no body"},
      {"home", "the body of page 'home' already has elements: layouts.apply writes only an empty body, so change "
               "a slot with sections.fill"},
  };
  for (const auto& c : refused) {
    auto r = mcpLayoutEmptyBody(handle, c.page);
    ASSERT_FALSE(r) << c.page;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(ApplyParts, PageNamesOfOrdinaryPages) {
  auto handle = db();
  auto names = mcpLayoutPageNames(handle);
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"Home", "About", "Menu", "Prices", "Contact"}));
}

// A block that doesn't exist is no error: the outer result holds, and the inner value is empty.
// That keeps it apart from a block that exists with no children, like the footer of about.
TEST_F(ApplyParts, Blocks) {
  auto handle = db();
  auto header = mcpLayoutBlock(handle, "home", "header");
  ASSERT_TRUE(header && *header);
  EXPECT_EQ((*header)->id, "home-header");
  EXPECT_EQ((*header)->children, 1);
  auto empty = mcpLayoutBlock(handle, "about", "footer");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->children, 0);
  auto none = mcpLayoutBlock(handle, "menu", "header");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The first name becomes the brand and the next three become links, so Contact, the fifth, gets no
// cell in the header. Links are 140 wide and start 150 apart: 640, 790, 940. An empty theme id
// gives the light theme.
TEST(McpLayoutBars, HeaderAndFooter) {
  auto light = *mcpThemeByID("");
  std::vector<std::string> names = {"Home", "About", "Menu", "Prices", "Contact"};
  Json header = mcpLayoutBarElement("hb", "header", names, 80, light);
  EXPECT_EQ(header["name"], "header.bar");
  EXPECT_EQ(header["parentId"], "hb");
  EXPECT_EQ(header["height"], 80);
  EXPECT_EQ(header["content"]["background"], Json({{"color", "#ffffff"}}));
  EXPECT_EQ(header["content"]["layout"]["type"], "horizontal");
  const Json& cells = header["content"]["children"];
  ASSERT_EQ(cells.size(), 4u);
  const struct {
    std::string name;
    int64_t sortOrder, x, y, width, height, size;
    std::string text;
  } want[] = {
      {"header.brand", 0, 72, 26, 420, 32, 18, "Home"},
      {"header.link", 1, 640, 28, 140, 28, 14, "About"},
      {"header.link", 2, 790, 28, 140, 28, 14, "Menu"},
      {"header.link", 3, 940, 28, 140, 28, 14, "Prices"},
  };
  for (size_t i = 0; i < cells.size(); ++i) {
    const Json& c = cells[i];
    EXPECT_EQ(c["class"], "TextArea");
    EXPECT_EQ(c["parentId"], header["id"]);
    EXPECT_EQ(c["name"], want[i].name);
    EXPECT_EQ(c["sortOrder"], want[i].sortOrder);
    EXPECT_EQ(c["x"], want[i].x);
    EXPECT_EQ(c["y"], want[i].y);
    EXPECT_EQ(c["width"], want[i].width);
    EXPECT_EQ(c["height"], want[i].height);
    EXPECT_EQ(c["content"]["text"], "<p><span style=\"color:#141210;font-size:" + std::to_string(want[i].size) +
                                        "px\">" + want[i].text + "</span></p>");
  }

  Json footer = mcpLayoutBarElement("fb", "footer", names, 88, *mcpThemeByID("dark"));
  EXPECT_EQ(footer["height"], 88);
  EXPECT_EQ(footer["content"]["background"]["color"], "#141210");
  // The footer has room for all five names because it joins them into one text instead of making a
  // cell for each.
  ASSERT_EQ(footer["content"]["children"].size(), 1u);
  const Json& label = footer["content"]["children"][0];
  EXPECT_EQ(label["name"], "footer.label");
  EXPECT_EQ(label["width"], 1040);
  EXPECT_EQ(label["height"], 96);
  EXPECT_EQ(label["content"]["text"],
            "<p><span style=\"color:#f5f5f5;font-size:14px\">Home      About      Menu      Prices      "
            "Contact</span></p>");

  // With a single name there is a brand and no link.
  Json alone = mcpLayoutBarElement("hb", "header", {"Home"}, 80, light);
  EXPECT_EQ(alone["content"]["children"].size(), 1u);
}

// Several calls are wrong in more than one way, and the message shows which check comes first:
// pageId, layout, theme, the shape of slots, the page, its body, and last the slot names. So {"x":
// "y"} on page nope reports the page, not the unknown slot.
TEST_F(ApplyParts, RefusalsInTheirOrder) {
  McpCallContext ctx{"layouts-apply-refusals", nullptr};
  McpProject project;
  project.domain = "site.test";
  project.collaboratorName = "(AI) Tester";
  // The handler finds its project through the session id, so this must be set before the first
  // call.
  stores.projects.set(ctx.sessionId, project);
  const Json hero = {{"hero.heading", "H"}, {"hero.text", "T"}, {"hero.button", "B"}};
  const std::string layouts = "layouts.list returns local_service, catalog, portfolio, lead, card";
  const struct {
    Json arguments;
    std::string want;
  } cases[] = {
      {Json{{"layout", "x"}, {"theme", "x"}}, "argument 'pageId' is required"},
      {Json{{"pageId", 5}, {"layout", "lead"}}, "argument 'pageId' is required"},
      {Json{{"pageId", " nope "}, {"layout", "Lead"}, {"theme", "x"}}, "unknown layout \"Lead\": " + layouts},
      {Json{{"pageId", "nope"}, {"theme", "x"}}, "unknown layout \"\": " + layouts},
      {Json{{"pageId", "nope"}, {"layout", "lead"}, {"theme", "Dark"}},
       "unknown theme \"Dark\": the themes are light, dark, editorial, soft"},
      {Json{{"pageId", "nope"}, {"layout", "lead"}}, "argument 'slots' is required"},
      {Json{{"pageId", "nope"}, {"layout", "lead"}, {"slots", Json::array()}}, "argument 'slots' must be an object"},
      {Json{{"pageId", "nope"}, {"layout", "lead"}, {"slots", Json{{"x", 1}}}}, "slot \"x\" must be a string"},
      {Json{{"pageId", "nope"}, {"layout", "lead"}, {"slots", Json{{"x", "y"}}}}, "page 'nope' not found"},
      {Json{{"pageId", "prices"}, {"layout", "lead"}, {"slots", hero}}, "page 'prices' has no body"},
      {Json{{"pageId", "home"}, {"layout", "lead"}, {"slots", hero}},
       "the body of page 'home' already has elements: layouts.apply writes only an empty body, so change a slot "
       "with sections.fill"},
      {Json{{"pageId", "about"}, {"layout", "lead"}, {"slots", Json{{"items.1.heading", "y"}}}},
       "unknown slot \"items.1.heading\""},
  };
  auto handler = mcpLayoutsApply(state, stores);
  for (const auto& c : cases) {
    McpCallRequest request;
    request.arguments = c.arguments;
    auto r = handler(ctx, request);
    EXPECT_TRUE(r.isError) << c.want;
    EXPECT_EQ(r.content[0].value("text", ""), c.want);
  }
  // The last refusal had already found an empty body to write to, so this shows that slot names
  // are checked before anything is stored.
  EXPECT_TRUE(ids("`pageId`='about' AND `parentId`='about-body'").empty());

  McpCallRequest request;
  // A theme that isn't a string counts as not given and falls back to light, unlike the unknown
  // name "Dark", which is refused. The lead layout makes one section, and the id in the answer
  // must be the one direct child now under the body.
  request.arguments = Json{{"pageId", "about"}, {"layout", "lead"}, {"theme", 3}, {"slots", hero}};
  auto applied = handler(ctx, request);
  ASSERT_FALSE(applied.isError) << applied.content[0].value("text", "");
  EXPECT_EQ((*applied.structuredContent)["theme"], "light");
  ASSERT_EQ((*applied.structuredContent)["sections"].size(), 1u);
  std::string hero0 = (*applied.structuredContent)["sections"][0]["elementId"];
  EXPECT_EQ(ids("`pageId`='about' AND `parentId`='about-body'"), (std::vector<std::string>{hero0}));
}
