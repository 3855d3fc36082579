/*
 * Runs the tools that write, layouts.apply, theme.set and sections.fill, against a website's
 * SQLite database and checks the answer, the stored rows and the edit packets sent. Rows are read
 * through connections the tests open themselves. Where a call must be refused or fail, a dump
 * taken before it is compared with one taken after, and no edit packet may have gone out. The
 * element ids that layouts.apply returns are the input of the other two tools, so their tests
 * apply a layout first. Tests that need different data move to another website with useSite.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/layouts/composition_tools.hpp"
#include "mcp/layouts/layouts_apply.hpp"
#include "mcp/layouts/theme_tools.hpp"
#include "mcp/project/element_model.hpp"
#include "mcp/projects.hpp"
#include "mcp/mcp_stores.hpp"
#include "mcp_server/mcp_server.hpp"
#include "mcp_session_fixture.hpp"
#include "project_fixture.hpp"

using namespace tandem;

namespace {

// Home (its body holds the seed's title), then About with empty header, body and footer, Menu,
// a popup, Prices and Contact; the names read Home, About, Menu, Prices, Contact.
constexpr std::string_view pagesSql = R"SQL(
UPDATE `pages` SET `data`='{"name":"Home"}' WHERE `id`='home';
INSERT INTO `pages` (`id`, `parentId`, `isFront`, `type`, `sortOrder`, `data`) VALUES
  ('about', NULL, 0, 0, 2, '{"name":"About"}'),
  ('menu', NULL, 0, 0, 3, '{"name":"Menu"}'),
  ('popup', NULL, 0, 1, 4, '{"name":"Popup"}'),
  ('prices', NULL, 0, 0, 5, '{"name":"Prices"}'),
  ('contact', NULL, 0, 0, 7, '{"name":"Contact"}');
INSERT INTO `elements` (`id`, `pageId`, `parentId`, `class`, `rootBlockType`, `sortOrder`, `data`) VALUES
  ('about-header', 'about', NULL, 'LayoutElement', 'header', 0, '{}'),
  ('about-body', 'about', NULL, 'LayoutElement', 'body', 1, '{}'),
  ('about-footer', 'about', NULL, 'LayoutElement', 'footer', 2, '{}');
)SQL";

// The three required hero slots and no more, which is the smallest input the lead layout accepts.
// Tests that need further slots add them to a copy.
const Json heroStack = {{"hero.heading", "Fresh bread"}, {"hero.text", "Baked at dawn"}, {"hero.button", "Order"}};

std::string textOf(const McpCallResult& r) {
  // An answer without content gives an empty string, so the comparison in the test fails and shows
  // it.
  if (!r.content.is_array() || r.content.empty()) return {};
  return r.content[0].value("text", std::string());
}

// The value without the "css" objects that the style completion adds beside every style.
Json noCss(Json value) {
  // Works on its own copy and goes down through nested objects; erasing an absent key does
  // nothing. Arrays come back as they are, without a look inside.
  if (value.is_object()) {
    value.erase("css");
    for (auto& [key, member] : value.items()) member = noCss(member);
  }
  return value;
}

// The element packets captured, without the AI collaborator's "join" (sent once per process and
// website, so by whichever test comes first).
std::vector<testutil::PacketCapture::Packet> edits(testutil::PacketCapture& capture) {
  // The remaining packets keep the order in which they were captured, because several tests
  // compare that order.
  std::vector<testutil::PacketCapture::Packet> out;
  for (auto& p : capture.packets())
    if (p.req.actionType != "join" && p.req.actionType != "leave") out.push_back(std::move(p));
  return out;
}
std::vector<std::string> editTypes(testutil::PacketCapture& capture) {
  std::vector<std::string> out;
  for (const auto& p : edits(capture)) out.push_back(p.req.actionType);
  return out;
}

std::string paragraph(std::string_view color, int size, std::string_view text) {
  // Builds the same HTML as mcpLayoutHTML but escapes nothing, so a caller has to pass text whose
  // entities are already in place.
  return fmt::format("<p><span style=\"color:{};font-size:{}px\">{}</span></p>", color, size, text);
}

struct LayoutTools : ::testing::Test {
  // Members are built in this order: state needs the builder's config, session needs stores, and
  // ctx refers into session.
  testutil::BuilderFixture builder;
  State state{builder.config()};
  McpStores stores;
  testutil::McpTestSession session{stores, "layout-tools"};
  McpCallContext& ctx = session.ctx;
  std::string dbPath;

  void SetUp() override { useSite(builder.addWebsite("site.test", true, std::string(pagesSql)), "site.test"); }
  // Binds the session to the website whose database is at `path`.
  void useSite(const std::string& path, const std::string& domain) {
    // The helpers below open the database at dbPath, while the tools go by the domain the session
    // is bound to. Both must change together, or a test would compare the rows of one website with
    // calls made on another.
    dbPath = path;
    session.bind(domain);
  }

  McpCallResult call(const McpToolHandler& handler, Json arguments) {
    return session.call(handler, std::move(arguments));
  }
  McpCallResult apply(Json slots, const std::string& page = "about", Json theme = nullptr) {
    // The layout is lead in each test that uses this helper. A null theme leaves the argument out,
    // which is not the same as sending a theme of the wrong type.
    Json args{{"pageId", page}, {"layout", "lead"}, {"slots", std::move(slots)}};
    if (!theme.is_null()) args["theme"] = std::move(theme);
    return call(mcpLayoutsApply(state, stores), std::move(args));
  }
  // A failed ASSERT returns from this helper only; the calling test goes on and is marked as
  // failed.
  void sql(const std::string& statements) {
    auto db = SqliteDb::open(dbPath);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(statements)) << statements;
  }
  McpElement element(const std::string& id) {
    auto db = SqliteDb::open(dbPath);
    // EXPECT is used because ASSERT works only in functions that return void. A missing element
    // marks the test as failed and yields an empty one, so the caller can still read from it.
    EXPECT_TRUE(db);
    auto e = findMcpElement(*db, id);
    EXPECT_TRUE(e) << id;
    return e ? *e : McpElement{};
  }
  // The elements under `parent`, in element order.
  std::vector<McpElement> children(const std::string& parent) {
    auto db = SqliteDb::open(dbPath);
    EXPECT_TRUE(db);
    // The limit of 100 leaves ample room for the handful of children these tests create.
    auto list = queryMcpElements(*db, {{"parentId", {parent}}}, false, 100);
    EXPECT_TRUE(list);
    return list ? list->elements : std::vector<McpElement>{};
  }
  // Every row of the elements table as a line, for before/after comparisons.
  std::string dump() {
    auto db = SqliteDb::open(dbPath);
    EXPECT_TRUE(db);
    // Sorting by id makes two dumps equal whenever the rows are, whatever order they were written
    // in. The comparison covers id, parentId and data, not the other columns.
    auto rows = db->query("SELECT `id`, `parentId`, `data` FROM `elements` ORDER BY `id`", {});
    std::string out;
    while (rows && *rows->step())
      out += rows->columnText(0) + " " + rows->columnText(1) + " " + rows->columnText(2) + "\n";
    return out;
  }
};

}  // namespace

TEST_F(LayoutTools, Registered) {
  McpServer server("s", "1", "", {});
  mcpRegisterCompositionTools(server, state, stores);
  auto tools = server.tools();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  // The order is pinned along with the names, since the indexes below rely on it.
  EXPECT_EQ(names,
            (std::vector<std::string>{"layouts.list", "layouts.brief", "layouts.apply", "theme.set", "sections.fill"}));
  // The rows stand for tools[2] to tools[4]: layouts.apply, theme.set and sections.fill.
  // layouts.apply is not idempotent, because a second call finds a body that is no longer empty.
  const struct {
    std::string properties;
    std::string required;
    bool idempotent;
  } want[] = {
      {R"(["pageId","layout","theme","slots","loginHashOrSharedLink","collaboratorName"])",
       R"(["pageId","layout","slots"])", false},
      {R"(["theme","sectionIds","loginHashOrSharedLink","collaboratorName"])", R"(["theme","sectionIds"])", true},
      {R"(["id","text","file","loginHashOrSharedLink","collaboratorName"])", R"(["id"])", true},
  };
  for (size_t i = 0; i < 3; ++i) {
    const McpTool& t = tools[i + 2];
    Json keys = Json::array();
    // Walks the keys in the order the schema holds them, where pageId comes before layout, so the
    // order of the properties is pinned as well.
    for (auto it = t.inputSchema["properties"].begin(); it != t.inputSchema["properties"].end(); ++it)
      keys.push_back(it.key());
    EXPECT_EQ(writeJson(keys), want[i].properties) << t.name;
    EXPECT_EQ(writeJson(t.inputSchema["required"]), want[i].required) << t.name;
    EXPECT_FALSE(t.hints.readOnly || t.hints.destructive || t.hints.openWorld) << t.name;
    EXPECT_EQ(t.hints.idempotent, want[i].idempotent) << t.name;
  }
  EXPECT_EQ(tools[2].inputSchema["properties"]["slots"]["type"], "object");
  EXPECT_EQ(tools[3].inputSchema["properties"]["sectionIds"]["type"], "array");
  // Only the closing sentences of each description are pinned, the ones that tell the client what
  // to do after the call.
  EXPECT_TRUE(tools[2].description.ends_with(
      "This tool only fills a fixed frame into an empty body. Then screenshot the builder and compare the picture "
      "with what the user asked for."));
  EXPECT_TRUE(tools[3].description.ends_with(
      "Paints the sections layouts.apply returned. sectionIds are the elementId values of that result. It does not "
      "create elements and does not write a price, an address or a review. Then screenshot the builder again."));
  EXPECT_TRUE(tools[4].description.ends_with(
      "Writes the caller's text into one slot, the element id layouts.apply returned. A picture is file as "
      "gallery/<name> after media.download, not a URL. The text of a price, an address or a review is written only "
      "when this call sends it. Then screenshot the builder again."));
}

TEST_F(LayoutTools, ApplyRefusesABodyThatIsNotEmpty) {
  testutil::PacketCapture packets(state);
  std::string before = dump();
  // Three ways to lack an empty body: there is no such page, the page has no elements at all, or
  // the body already holds something, here the title from the seed.
  const struct {
    std::string page;
    std::string want;
  } cases[] = {
      {"nope", "page 'nope' not found"},
      {"prices", "page 'prices' has no body"},
      {"home", "the body of page 'home' already has elements: layouts.apply writes only an empty body, so change a "
               "slot with sections.fill"},
  };
  for (const auto& c : cases) {
    auto r = apply(heroStack, c.page);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(textOf(r), c.want);
  }
  // Checked once after the loop, so a write or a packet from any of the three calls would show.
  EXPECT_TRUE(edits(packets).empty());
  EXPECT_EQ(dump(), before);
}

TEST_F(LayoutTools, ApplyWritesSectionsBarsAndTheLightCanvas) {
  testutil::PacketCapture packets(state);
  testutil::McpLines log;
  Json slots = heroStack;
  slots["offer.heading"] = "Our loaves";
  slots["proof.text"] = "  ";  // blank: the section is left out
  auto r = apply(slots, "about", 7);  // a theme that is no string reads as light
  ASSERT_FALSE(r.isError) << textOf(r);

  const OrderedJson& result = *r.structuredContent;
  EXPECT_EQ(result["layout"], "lead");
  EXPECT_EQ(result["theme"], "light");
  EXPECT_EQ(result["pageId"], "about");
  ASSERT_EQ(result["sections"].size(), 2u);
  EXPECT_EQ(result["sections"][0]["id"], "hero");
  EXPECT_EQ(result["sections"][1]["id"], "offer");
  std::string hero = result["sections"][0]["elementId"];
  std::string offer = result["sections"][1]["elementId"];
  // The result itself keeps its key order, but the slots inside a section are sorted: button,
  // heading, text. The picture was not sent, so it has no entry.
  const OrderedJson& heroSlots = result["sections"][0]["slots"];
  ASSERT_EQ(heroSlots.size(), 3u);
  EXPECT_EQ(heroSlots.begin().key(), "button");  // sorted keys
  EXPECT_EQ(textOf(r), writeJson(result));

  // Sections, then the header and footer bars, then the body's update.
  EXPECT_EQ(editTypes(packets), (std::vector<std::string>{"add", "add", "add", "add", "update-property"}));
  auto sent = edits(packets);
  for (const auto& p : sent) EXPECT_EQ(p.req.pageId, "about");
  // Packets and result must agree on the ids, because the result's ids are what theme.set and
  // sections.fill are called with later.
  EXPECT_EQ(Json::parse(sent[0].req.data)["id"], hero);
  EXPECT_EQ(Json::parse(sent[1].req.data)["id"], offer);
  EXPECT_EQ(Json::parse(sent[0].req.data)["sortOrder"], 0);
  EXPECT_EQ(Json::parse(sent[1].req.data)["sortOrder"], 1);
  // The update names the body and carries just the property that changed, not the whole element.
  EXPECT_EQ(noCss(Json::parse(sent[4].req.data)),
            Json({{"id", "about-body"}, {"properties", {{"background", {{"color", "#ffffff"}}}}}}));

  // From here on the stored rows are checked, which have to match what the packets announced.
  auto body = children("about-body");
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0].id, hero);
  EXPECT_EQ(body[0].properties["y"], 0);
  EXPECT_EQ(body[1].id, offer);
  // The hero is 404 high without a picture and the gap is 24, so the offer starts at 428.
  EXPECT_EQ(body[1].properties["y"], 404 + 24);
  // The light theme gives the colour #141210, and the heading role gives 32 px.
  EXPECT_EQ(element(heroSlots["heading"].get<std::string>()).properties["text"],
            paragraph("#141210", 32, "Fresh bread"));
  EXPECT_EQ(noCss(element("about-body").properties["background"]), Json({{"color", "#ffffff"}}));

  auto header = children("about-header");
  ASSERT_EQ(header.size(), 1u);
  EXPECT_EQ(header[0].properties["name"], "header.bar");
  EXPECT_EQ(noCss(header[0].properties["background"]), Json({{"color", "#ffffff"}}));
  // The header shows four pages, the first at 18 px and the others at 14. Contact would be the
  // fifth and is left out. Popup, the row with type 1, appears in neither bar.
  std::vector<std::string> cells;
  for (const auto& cell : children(header[0].id)) cells.push_back(cell.properties["text"]);
  EXPECT_EQ(cells, (std::vector<std::string>{paragraph("#141210", 18, "Home"), paragraph("#141210", 14, "About"),
                                             paragraph("#141210", 14, "Menu"), paragraph("#141210", 14, "Prices")}));
  // The footer is a single text with the page names joined by spaces, and there Contact does
  // appear.
  auto footer = children("about-footer");
  ASSERT_EQ(footer.size(), 1u);
  auto label = children(footer[0].id);
  ASSERT_EQ(label.size(), 1u);
  EXPECT_EQ(label[0].properties["text"],
            paragraph("#141210", 14, "Home      About      Menu      Prices      Contact"));

  EXPECT_TRUE(
      log.any([](const std::string& l) { return l == "MCP client applied layout lead on page about of site.test"; }));

  // The body is no longer empty.
  auto again = apply(heroStack);
  EXPECT_TRUE(textOf(again).starts_with("the body of page 'about' already has elements")) << textOf(again);
}

TEST_F(LayoutTools, BarsOnlyWhereTheyBelong) {
  // In the first case a logo already sits in the header, so only the footer gets a bar. In the
  // second the page names are objects keyed by language instead of strings, and neither bar is
  // made.
  const struct {
    std::string name;
    std::string setup;
    std::vector<std::string> adds;  // names of the added elements
    // Each case has its own website, because an apply fills the body and the next one on that page
    // would be refused.
    std::string domain;
  } cases[] = {
      {"header taken", "INSERT INTO `elements` (`id`, `pageId`, `parentId`, `class`, `sortOrder`, `data`) VALUES "
                       "('logo', 'about', 'about-header', 'Picture', 0, '{}');",
       {"hero", "footer.bar"}, "taken.test"},
      {"multilingual", "UPDATE `pages` SET `data`='{\"name\":{\"en\":\"Page\"}}';", {"hero"}, "languages.test"},
  };
  for (const auto& c : cases) {
    useSite(builder.addWebsite(c.domain, true, std::string(pagesSql) + c.setup), c.domain);
    // A new capture for each case keeps the packets of the earlier website out of the comparison.
    testutil::PacketCapture packets(state);
    auto r = apply(heroStack);
    ASSERT_FALSE(r.isError) << c.name << ": " << textOf(r);
    std::vector<std::string> adds;
    for (const auto& p : edits(packets))
      if (p.req.actionType == "add") adds.push_back(Json::parse(p.req.data)["name"]);
    EXPECT_EQ(adds, c.adds) << c.name;
    // The canvas is still painted, and painted last, when one or both bars are left out.
    EXPECT_EQ(editTypes(packets).back(), "update-property") << c.name;
  }
}

TEST_F(LayoutTools, AFailedStepLeavesThePageAsItWas) {
  // Each step refused by the database in its turn: a section after the hero (a cover, three
  // levels deep), the footer bar after the header bar, the painted body after both bars.
  const struct {
    std::string step;
    // The patterns match compact JSON in the data column, with no blank after the colon. The
    // section case fires on the row of offer.heading, when the hero has already been inserted.
    std::string trigger;
  } cases[] = {
      {"section", "BEFORE INSERT ON `elements` WHEN CAST(NEW.`data` AS TEXT) LIKE '%\"name\":\"offer.heading\"%'"},
      {"bar", "BEFORE INSERT ON `elements` WHEN CAST(NEW.`data` AS TEXT) LIKE '%\"name\":\"footer.bar\"%'"},
      {"canvas", "BEFORE UPDATE ON `elements` WHEN NEW.`id`='about-body'"},
  };
  // A website for each case keeps the trigger of one case out of the next.
  for (const auto& c : cases) {
    std::string site = c.step + ".test";
    useSite(builder.addWebsite(site, true, std::string(pagesSql)), site);
    // Has to follow useSite, since sql opens the database at dbPath. RAISE(ABORT) takes back only
    // the failing statement, so the rows from the steps before it disappear only if the tool rolls
    // back the whole call.
    sql("CREATE TRIGGER refuse " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'step refused'); END;");
    std::string before = dump();
    testutil::PacketCapture packets(state);
    Json slots = heroStack;
    slots["hero.picture"] = "gallery/bread.jpg";
    slots["offer.heading"] = "Our loaves";
    auto r = apply(slots);
    ASSERT_TRUE(r.isError) << c.step;
    // The start of the message is the tool's own and the end is the database's; the words between
    // them are not pinned.
    EXPECT_TRUE(textOf(r).starts_with("failed applying layout: ")) << textOf(r);
    EXPECT_TRUE(textOf(r).ends_with(": step refused")) << textOf(r);
    EXPECT_EQ(dump(), before) << c.step;
    // Steps before the refused one had already succeeded, yet no packet is out. Packets must wait
    // until all the steps are stored, or they would announce elements that are rolled back.
    EXPECT_TRUE(edits(packets).empty()) << c.step;
  }
}

TEST_F(LayoutTools, ThemeSetRepaintsAHeroStackDark) {
  auto applied = apply(heroStack);
  ASSERT_FALSE(applied.isError) << textOf(applied);
  const OrderedJson& hero = (*applied.structuredContent)["sections"][0];
  std::string section = hero["elementId"];
  std::string heading = hero["slots"]["heading"], text = hero["slots"]["text"], button = hero["slots"]["button"];
  std::string headerBar = children("about-header")[0].id;
  // Kept for the comparison at the end, which shows that theme.set leaves the header bar alone.
  Json barBefore = element(headerBar).properties;

  // Started after layouts.apply, so the packets of that call are not counted.
  testutil::PacketCapture packets(state);
  // The theme id is sent with blanks around it; the tool trims it and answers with the trimmed
  // form.
  auto r = call(mcpThemeSet(state, stores), Json{{"theme", " dark "}, {"sectionIds", Json::array({section})}});
  ASSERT_FALSE(r.isError) << textOf(r);
  EXPECT_EQ(textOf(r), R"({"theme":"dark","sectionIds":[")" + section + R"("]})");
  // Five updates: the section, its heading, text and button, and the body of the page.
  EXPECT_EQ(editTypes(packets), std::vector<std::string>(5, "update-property"));

  EXPECT_EQ(noCss(element(section).properties["background"]), Json({{"color", "#141210"}}));
  // A button changes its colours only and keeps its text. In the dark theme the button is light
  // and its text is dark.
  Json b = element(button).properties;
  EXPECT_EQ(noCss(b["bgNormal"]), Json({{"color", "#f5f5f5"}}));
  EXPECT_EQ(noCss(b["txtNormal"]), Json({{"color", "#141210"}, {"size", 16}}));
  EXPECT_EQ(b["text"], "Order");
  // The sizes 32 and 16 come through the repaint unchanged; only the colour inside the HTML is
  // new.
  EXPECT_EQ(element(heading).properties["text"], paragraph("#f5f5f5", 32, "Fresh bread"));
  EXPECT_EQ(element(text).properties["text"], paragraph("#f5f5f5", 16, "Baked at dawn"));
  // The body's canvas follows the theme although its id was not among the sectionIds.
  EXPECT_EQ(noCss(element("about-body").properties["background"]), Json({{"color", "#141210"}}));
  EXPECT_EQ(element(headerBar).properties, barBefore);
}

TEST_F(LayoutTools, ThemeSetPaintsASectionNamedAgainOnce) {
  auto applied = apply(heroStack);
  ASSERT_FALSE(applied.isError) << textOf(applied);
  std::string section = (*applied.structuredContent)["sections"][0]["elementId"];
  testutil::PacketCapture packets(state);
  auto r = call(mcpThemeSet(state, stores), Json{{"theme", "dark"}, {"sectionIds", Json::array({section, section, section})}});
  ASSERT_FALSE(r.isError) << textOf(r);
  // The answer repeats the ids as they were sent, here three times.
  EXPECT_EQ(textOf(r), R"({"theme":"dark","sectionIds":[")" + section + R"(",")" + section + R"(",")" + section + R"("]})");
  // Still five updates, as many as for a single mention, so a repeated id costs no second paint.
  EXPECT_EQ(editTypes(packets), std::vector<std::string>(5, "update-property"));
  EXPECT_EQ(noCss(element(section).properties["background"]), Json({{"color", "#141210"}}));
}

TEST_F(LayoutTools, ThemeSetRefusals) {
  auto applied = apply(heroStack);
  ASSERT_FALSE(applied.isError) << textOf(applied);
  const OrderedJson& hero = (*applied.structuredContent)["sections"][0];
  std::string section = hero["elementId"];
  std::string heading = hero["slots"]["heading"];
  // A LayoutElement directly in the body passes as a section even though a test inserted it. In
  // the case with three ids the message must therefore name the third, a heading.
  sql("INSERT INTO `elements` (`id`, `pageId`, `parentId`, `class`, `sortOrder`, `data`) VALUES "
      "('second', 'about', 'about-body', 'LayoutElement', 5, '{}');");
  const std::string themes = "the themes are light, dark, editorial, soft";
  // Here a missing or blank theme is refused, although mcpThemeByID falls back to light for an
  // empty id. An id with a NUL at its end must be reported with the NUL and not be cut down to the
  // valid id in front of it. One bad id refuses the whole call, even after good ones.
  const struct {
    Json arguments;
    std::string want;
  } cases[] = {
      {Json{{"sectionIds", Json::array({section})}}, "unknown theme \"\": " + themes},
      {Json{{"theme", "  "}, {"sectionIds", Json::array({section})}}, "unknown theme \"\": " + themes},
      {Json{{"theme", "Dark"}, {"sectionIds", Json::array({section})}}, "unknown theme \"Dark\": " + themes},
      {Json{{"theme", "dark"}}, "argument 'sectionIds' is required"},
      {Json{{"theme", "dark"}, {"sectionIds", Json::array()}}, "argument 'sectionIds' is empty"},
      {Json{{"theme", "dark"}, {"sectionIds", Json::array({section, " "})}},
       "argument 'sectionIds' must be an array of strings"},
      {Json{{"theme", "dark"}, {"sectionIds", Json::array({section, section + std::string(1, '\0')})}},
       "element '" + section + std::string(1, '\0') + "' is not a section layouts.apply returned"},
      {Json{{"theme", "dark"}, {"sectionIds", Json::array({section, "second", heading})}},
       "element '" + heading + "' is not a section layouts.apply returned"},
      {Json{{"theme", "dark"}, {"sectionIds", Json::array({"gone"})}},
       "element 'gone' is not a section layouts.apply returned"},
  };
  // Taken after the layout and the extra row are in, so only the refused calls could make a
  // difference.
  std::string before = dump();
  testutil::PacketCapture packets(state);
  for (const auto& c : cases) {
    auto r = call(mcpThemeSet(state, stores), c.arguments);
    EXPECT_TRUE(r.isError) << c.want;
    EXPECT_EQ(textOf(r), c.want);
  }
  EXPECT_TRUE(edits(packets).empty());
  EXPECT_EQ(dump(), before);
}

TEST_F(LayoutTools, ThemeSetPaintsAllOrNothing) {
  auto applied = apply(heroStack);
  ASSERT_FALSE(applied.isError) << textOf(applied);
  std::string section = (*applied.structuredContent)["sections"][0]["elementId"];
  // The body is painted last: refused, the section and its slots keep their paint too.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON `elements` WHEN NEW.`id`='about-body' BEGIN SELECT RAISE(ABORT, 'body "
      "refused'); END;");
  // The dump shows the light paint that must still be there after the call fails.
  std::string before = dump();
  testutil::PacketCapture packets(state);
  auto r = call(mcpThemeSet(state, stores), Json{{"theme", "dark"}, {"sectionIds", Json::array({section})}});
  ASSERT_TRUE(r.isError);
  EXPECT_TRUE(textOf(r).starts_with("failed painting page: ")) << textOf(r);
  // Equal dumps mean that the paint already given to the section and its slots was taken back with
  // the body's.
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(edits(packets).empty());
}

TEST_F(LayoutTools, SectionsFill) {
  Json slots = heroStack;
  // With a picture the hero gains a slot that takes file, which the plain hero stack does not
  // have.
  slots["hero.picture"] = "gallery/bread.jpg";
  auto applied = apply(slots);
  ASSERT_FALSE(applied.isError) << textOf(applied);
  const OrderedJson& hero = (*applied.structuredContent)["sections"][0];
  std::string picture = hero["slots"]["picture"], heading = hero["slots"]["heading"];
  std::string button = hero["slots"]["button"];
  // Three rows made by hand: a Gallery, a text with an old colour and a size of 15px, and a text
  // with neither name nor content. In the row, text and images sit under content, while
  // findMcpElement shows them directly in the properties.
  sql("INSERT INTO `elements` (`id`, `pageId`, `parentId`, `class`, `sortOrder`, `data`) VALUES "
      "('photos', 'about', 'about-body', 'Gallery', 5, '{\"name\":\"work.picture\",\"content\":{\"images\":[]}}'),"
      "('card', 'about', 'about-body', 'TextArea', 6, '{\"name\":\"items.1.text\",\"content\":{\"text\":"
      "\"<p><span style=\\\"color:#1a1a1a;font-size:15px\\\">x</span></p>\"}}'),"
      "('plain', 'about', 'about-body', 'TextArea', 7, '{}');");

  const std::string url = "hero.picture is a URL: a picture is media.download first; the slot takes gallery/<name>, "
                          "not a URL";
  // Blank text counts as empty and so does a file that is no string, so the second case has
  // nothing to write. A NUL is refused and not cut off, in an id as well as in a file. A button
  // takes 40 characters, and the element without a name takes 400.
  const struct {
    Json arguments;
    std::string want;
  } refused[] = {
      {Json{{"text", "x"}}, "argument 'id' is required"},
      {Json{{"id", heading}, {"text", " "}, {"file", 3}}, "pass text, or file as gallery/<name>"},
      {Json{{"id", picture + std::string(1, '\0')}, {"file", "gallery/a.jpg"}},
       "element '" + picture + std::string(1, '\0') + "' was not found"},
      {Json{{"id", picture}, {"file", std::string("gallery/\0", 9)}}, "argument 'file' must not contain a NUL byte"},
      {Json{{"id", "photos"}, {"file", std::string("gallery/a.jpg\0", 14)}},
       "argument 'file' must not contain a NUL byte"},
      {Json{{"id", "gone"}, {"text", "x"}}, "element 'gone' was not found"},
      {Json{{"id", heading}, {"file", "gallery/a.jpg"}}, "file is a gallery/<name> picture of a picture slot"},
      {Json{{"id", button}, {"file", "gallery/a.jpg"}}, "file is a gallery/<name> picture of a picture slot"},
      {Json{{"id", picture}, {"file", "https://example.com/a.jpg"}}, url},
      {Json{{"id", picture}, {"file", "gallery/../a.jpg"}},
       "hero.picture must be gallery/<name>, the file media.download stored"},
      {Json{{"id", "photos"}, {"text", "x"}}, "a Gallery slot takes file, not text"},
      {Json{{"id", button}, {"text", std::string(41, 'b')}}, "the text is longer than 40 characters"},
      {Json{{"id", "plain"}, {"text", std::string(401, 'p')}}, "the text is longer than 400 characters"},
  };
  {
    std::string before = dump();
    // The enclosing block ends this capture before the next one starts, so the packet count after
    // the first real fill begins at zero.
    testutil::PacketCapture packets(state);
    for (const auto& c : refused) {
      auto r = call(mcpSectionsFill(state, stores), c.arguments);
      EXPECT_TRUE(r.isError) << c.want;
      EXPECT_EQ(textOf(r), c.want);
    }
    EXPECT_TRUE(edits(packets).empty());
    EXPECT_EQ(dump(), before);
  }

  testutil::PacketCapture packets(state);
  // Both arguments are sent with a blank and trimmed. The answer shows the trimmed values, and an
  // empty text because none was sent.
  auto r = call(mcpSectionsFill(state, stores), Json{{"id", " " + picture}, {"file", "gallery/rye.jpg "}});
  ASSERT_FALSE(r.isError) << textOf(r);
  EXPECT_EQ(textOf(r), R"({"id":")" + picture + R"(","text":"","file":"gallery/rye.jpg"})");
  // The hero's picture is stored as the background of its element, not as a list of images. Its
  // colour stays #ffffff and the new file takes the place of the old one.
  EXPECT_EQ(noCss(element(picture).properties["background"]),
            Json({{"color", "#ffffff"}, {"image", "gallery/rye.jpg"}, {"size", "cover"},
                  {"position", "center center"}, {"repeat", "no-repeat"}}));
  // One filled slot is one packet; neither the section nor the body is repainted.
  EXPECT_EQ(editTypes(packets), (std::vector<std::string>{"update-property"}));

  // The colour comes from the old text, #1a1a1a for card, or is #141210 where there is none. The
  // old size is not kept, so card goes from 15px to 16, while hero.heading gets 32. A button's
  // text is stored as it was sent, angle brackets included.
  const struct {
    std::string id;
    std::string text;
    std::string want;
  } filled[] = {
      {"card", std::string(400, 'c'), paragraph("#1a1a1a", 16, std::string(400, 'c'))},
      {"plain", "A & B", paragraph("#141210", 16, "A &amp; B")},
      {heading, "New bread", paragraph("#141210", 32, "New bread")},
      {button, "Buy <now>", "Buy <now>"},
  };
  for (const auto& c : filled) {
    auto done = call(mcpSectionsFill(state, stores), Json{{"id", c.id}, {"text", c.text}});
    ASSERT_FALSE(done.isError) << c.id << ": " << textOf(done);
    EXPECT_EQ(element(c.id).properties["text"], c.want) << c.id;
  }
  // A Gallery keeps its pictures in images, so here the empty list becomes one entry and no
  // background is written.
  auto gallery = call(mcpSectionsFill(state, stores), Json{{"id", "photos"}, {"file", "gallery/w.png"}});
  ASSERT_FALSE(gallery.isError) << textOf(gallery);
  EXPECT_EQ(element("photos").properties["images"], Json::parse(R"([{"file":"gallery/w.png"}])"));
}
