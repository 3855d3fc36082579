// pages.create: its arguments, the page row and root blocks it writes, its refusals and packet.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "mcp/content/page_writes.hpp"
#include "mcp/project/element_ids.hpp"
#include "mcp/project/page_texts.hpp"
#include "mcp_page_fixture.hpp"

using namespace tandem;
using testutil::arguments;
using testutil::PageSite;

namespace {

McpPageCreate named(std::string name, int64_t type = 0) {
  McpPageCreate c;
  c.name = Json(std::move(name));
  c.type = type;
  return c;
}

}  // namespace

TEST(McpPageCreate, ArgumentRefusals) {
  const std::string nameRequired =
      "argument 'name' is required: a page is listed by its name, so the name it has in the language the website is "
      "shown in cannot be empty";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"A","data":{}})",
       "argument 'data' is the whole serialized data of a page and cannot be written as it is: name the properties the "
       "page is created with"},
      {R"({"name":"A","id":"x"})",
       "argument 'id' is not a property of a page: the ID of a page is made with the page, the way the builder makes it"},
      {R"({"name":"A","color":"red"})", "argument 'color' is not a property of a page"},
      {R"({"name":"A","type":2.5})", "argument 'type' must be a whole number, got 2.5"},
      {R"({"name":"A","type":-1})", "argument 'type' cannot be negative"},
      {R"({"name":"A","type":"2"})", "argument 'type' must be a number"},
      {R"({"name":"A","type":4})",
       "argument 'type' must be 0 (a page), 1 (a popup), 2 (the custom 404 page) or 3 (the custom maintenance page), "
       "got 4"},
      {R"({"name":"A","isHomePage":"true"})", "argument 'isHomePage' must be a boolean"},
      {R"({"name":5})", "argument 'name' must be a text, or an object that maps a language to its text"},
      {R"({"name":"A","urlSlug":{}})", "argument 'urlSlug' maps no language to a text"},
      {R"({"name":""})", nameRequired},
      {R"({"name":null,"title":"T"})", nameRequired},
      {"{}", nameRequired},
      {"null", nameRequired},
  };
  for (const auto& [args, refusal] : cases) {
    auto got = mcpPageCreateFrom(arguments(args));
    ASSERT_FALSE(got) << args;
    EXPECT_EQ(got.error().text(), refusal) << args;
  }

  auto full = mcpPageCreateFrom(arguments(
      R"({"type":2.0,"isHomePage":true,"name":{"en":""},"title":"T","keywords":null,"loginHashOrSharedLink":"x","collaboratorName":"y"})"));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->type, 2);
  EXPECT_TRUE(full->isHomePage);
  EXPECT_EQ(writeJson(*full->name), R"({"en":""})");
  EXPECT_EQ(writeJson(*full->title), R"("T")");
  EXPECT_FALSE(full->keywords);
  EXPECT_FALSE(full->urlSlug);
}

TEST(McpPageCreate, RegularPageWithItsRootBlocks) {
  PageSite site;
  auto page = addMcpPage(site.state(), PageSite::domain, named("Contacts"));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->id.size(), 32u);
  EXPECT_EQ(writeJson(mcpPageRecord(*page)),
            R"({"id":")" + page->id +
                R"(","type":0,"isHomePage":false,"name":{"en":"Contacts"},"title":null,"description":null,"keywords":null,"urlSlug":null})");
  EXPECT_EQ(site.one("SELECT `parentId`, `isFront`, `type`, `sortOrder`, `data` FROM `pages` WHERE `id`='" + page->id + "'"),
            R"(NULL|0|0|2|{"name":{"en":"Contacts"}})");
  EXPECT_EQ(site.rows("SELECT `pageId`, `parentId`, `referenceTo`, `isBackground`, `class`, `rootBlockType`, `sortOrder`, "
                      "length(`id`), typeof(`data`) FROM `elements` WHERE `pageId`='" + page->id + "' ORDER BY `sortOrder`"),
            (std::vector<std::string>{page->id + "|NULL|NULL|0|LayoutElement|header|0|32|blob",
                                      page->id + "|NULL|NULL|0|LayoutElement|body|1|32|blob",
                                      page->id + "|NULL|NULL|0|LayoutElement|footer|2|32|blob"}));
  EXPECT_EQ(site.one("SELECT `data` FROM `elements` WHERE `rootBlockType`='body' AND `pageId`='" + page->id + "'"),
            R"({"content":{"background":null,"backgroundElement":null,"childrenLayout":"vertical","flexGrow":1,)"
            R"("flexShrink":1,"hAlign":"center","hSpacing":"center","margin":{"marginBottom":0,"marginLeft":0,)"
            R"("marginRight":0,"marginTop":0},"padding":{"paddingBottom":0,"paddingLeft":0,"paddingRight":0,)"
            R"("paddingTop":0},"vAlign":"center","vSpacing":"center","wrap":"nowrap","wrapResolution":"phone"},)"
            R"("elemClassName":"","height":"auto","isCommon":false,"maxHeight":600,"maxWidth":1200,"minHeight":100,)"
            R"("minWidth":360,"name":"Body","useMaxHeight":false,"useMaxWidth":false,"useMinHeight":true,)"
            R"("useMinWidth":true,"width":"100%","x":0,"y":0,"zIndex":2})");
  EXPECT_NE(site.one("SELECT `data` FROM `elements` WHERE `rootBlockType`='header' AND `pageId`='" + page->id + "'")
                .find(R"("flexGrow":0,"flexShrink":0)"),
            std::string::npos);
  auto packets = site.packets().take();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].domain, PageSite::domain);
  EXPECT_EQ(packets[0].req.actionType, "update-module-property");
  EXPECT_NE(packets[0].req.data.find(R"("id":")" + page->id + R"(","isFront":false,"name":{"en":"Contacts"},"parentId":null,"sortOrder":2,"type":0})"),
            std::string::npos)
      << packets[0].req.data;
}

TEST(McpPageCreate, RootBlocksAndDataByType) {
  struct Case {
    int64_t type;
    std::vector<std::string> blocks;
    std::string data;
  };
  const Case cases[] = {
      {0, {"header|0", "body|1", "footer|2"}, R"({"name":"N"})"},
      {1, {"body|1"}, R"({"name":"N","popupMode":true})"},
      {2, {"header|0", "body|1", "footer|2"}, R"({"enabled":false,"name":"N","noindex":true})"},
      {3, {"body|1"}, R"({"enabled":false,"name":"N","noindex":true})"},
  };
  for (const auto& c : cases) {
    PageSite site("DELETE FROM `options`");  // one language: the name stays a string
    auto page = addMcpPage(site.state(), PageSite::domain, named("N", c.type));
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->type, c.type);
    EXPECT_EQ(site.rows("SELECT `rootBlockType`, `sortOrder` FROM `elements` WHERE `pageId`='" + page->id +
                        "' ORDER BY `sortOrder`"),
              c.blocks)
        << c.type;
    EXPECT_EQ(site.one("SELECT `data` FROM `pages` WHERE `id`='" + page->id + "'"), c.data);
  }
}

TEST(McpPageCreate, SortOrderAfterTheLastTopLevelPage) {
  PageSite empty("", false);
  auto first = addMcpPage(empty.state(), PageSite::domain, named("First"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(empty.one("SELECT `sortOrder`, `data` FROM `pages`"), R"(1|{"name":"First"})");

  // Subpages do not count; the top level does, whatever its order.
  PageSite site("INSERT INTO `pages` VALUES ('sub', 'home', 0, 0, 40, '{}'), ('top', NULL, 0, 0, 7, '{}')");
  auto next = addMcpPage(site.state(), PageSite::domain, named("Next"));
  ASSERT_TRUE(next);
  EXPECT_EQ(site.one("SELECT `sortOrder` FROM `pages` WHERE `id`='" + next->id + "'"), "8");
}

// The site's languages against the kinds of name argument.
TEST(McpPageCreate, NameFittedToTheSiteLanguages) {
  struct Case {
    std::string settings;  // "" for no "__Site__" row
    std::string name;
    std::string stored;
  };
  const Case cases[] = {
      {R"({"content":{"languages":[{"code":"en"}]}})", R"("Home")", R"({"name":{"en":"Home"}})"},
      {R"({"content":{"languages":[{"code":"en"},{"code":"de"}],"lastDefLang":"de"}})", R"("Home")",
       R"({"name":{"de":"Home"}})"},
      {R"({"content":{"languages":[{"code":"en"},{"code":"de"}]}})", R"("Home")", R"({"name":{"de":"Home","en":"Home"}})"},
      {R"({"content":{"languages":[{"code":"en"}],"lastDefLang":"en"}})", R"({"en":"Home","fr":"Accueil"})",
       R"({"name":{"en":"Home","fr":"Accueil"}})"},
      {"", R"({"fr":"","de":"Start","en":"Home"})", R"({"name":"Start"})"},
      {"not json", R"({"fr":"","de":"Start","en":"Home"})", R"({"name":"Start"})"},
      {R"({"content":{"lastDefLang":"en"}})", R"({"de":"Start","en":"Home"})", R"({"name":"Home"})"},
  };
  for (const auto& c : cases) {
    std::string sql = c.settings.empty() ? "DELETE FROM `options`"
                                         : "UPDATE `options` SET `value`='" + c.settings + "' WHERE `key`='__Site__'";
    PageSite site(sql);
    McpPageCreate create;
    create.name = Json::parse(c.name);
    auto page = addMcpPage(site.state(), PageSite::domain, create);
    ASSERT_TRUE(page) << c.settings << " " << c.name << ": " << page.error().text();
    EXPECT_EQ(site.one("SELECT `data` FROM `pages` WHERE `id`='" + page->id + "'"), c.stored) << c.settings;
  }
}

TEST(McpPageCreate, RefusalsThatNeedTheDatabase) {
  PageSite site(R"sql(INSERT INTO `pages` VALUES ('nf', NULL, 0, 2, 5, '{"name":{"de":"Hoppla","en":"Oops"}}'))sql");
  struct Case {
    McpPageCreate create;
    std::string refusal;
  };
  McpPageCreate emptyTexts;
  emptyTexts.name = Json::parse(R"({"en":"","de":""})");
  McpPageCreate takenSlug = named("Other");
  takenSlug.urlSlug = Json("HOME");
  const Case cases[] = {
      {named("Again", 2),
       "a new custom 404 page cannot be created: this project already has one ('nf', 'Hoppla'), and a website has one "
       "page of that kind"},
      {emptyTexts,
       "argument 'name' is required: a page is listed by its name, so the name it has in the language the website is "
       "shown in cannot be empty"},
      {takenSlug,
       "urlSlug 'HOME' is already the URL slug of page 'home' ('Home') in the language 'en': a page is reached by a URL "
       "of its own"},
  };
  for (const auto& c : cases) {
    auto page = addMcpPage(site.state(), PageSite::domain, c.create);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().text(), c.refusal);
  }
  EXPECT_EQ(site.one("SELECT COUNT(*) FROM `pages`"), "2");
  EXPECT_EQ(site.one("SELECT COUNT(*) FROM `elements`"), "8");
  EXPECT_TRUE(site.packets().take().empty());
  // The other one-of-a-kind type is still free.
  EXPECT_TRUE(addMcpPage(site.state(), PageSite::domain, named("Closed", 3)));
}

TEST(McpPageCreate, EmptySlugIsStoredAndNeverTaken) {
  PageSite site("DELETE FROM `options`; UPDATE `pages` SET `data`='{\"name\":\"Home\",\"alias\":\"\"}'");
  McpPageCreate create = named("Blank");
  create.urlSlug = Json("");
  auto page = addMcpPage(site.state(), PageSite::domain, create);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(site.one("SELECT `data` FROM `pages` WHERE `id`='" + page->id + "'"), R"({"alias":"","name":"Blank"})");
  McpPageCreate slugged = named("Sale");
  slugged.urlSlug = Json("https://Big Sale: 50% off!");
  auto sale = addMcpPage(site.state(), PageSite::domain, slugged);
  ASSERT_TRUE(sale);
  EXPECT_EQ(writeJson(sale->urlSlug), R"("Big-Sale-50%-off!")");
}

// Only a regular page becomes the page the website opens on, as pages.update holds it; the other
// types are refused in the words of that tool, naming the id the page would have had.
TEST(McpPageCreate, HomePageIsARegularPage) {
  struct Case {
    int64_t type;
    std::string refusal;  // after the id; "" when the page is made the home page
  };
  const Case cases[] = {
      {0, ""},
      {1, "' ('Pop') is a popup and cannot be the page the website opens on: a website opens on one of its pages"},
      {2,
       "' ('Pop') is a custom 404 page and cannot be the page the website opens on: a website opens on one of its "
       "pages"},
      {3,
       "' ('Pop') is a custom maintenance page and cannot be the page the website opens on: a website opens on one of "
       "its pages"},
  };
  for (const auto& c : cases) {
    PageSite site;
    McpPageCreate create = named("Pop", c.type);
    create.isHomePage = true;
    auto page = addMcpPage(site.state(), PageSite::domain, create);
    if (c.refusal.empty()) {
      ASSERT_TRUE(page) << page.error().text();
      EXPECT_TRUE(page->isHomePage);
      EXPECT_EQ(site.rows("SELECT `id` FROM `pages` WHERE `isFront`!=0"), std::vector<std::string>{page->id});
      EXPECT_EQ(site.packets().actionTypes(), std::vector<std::string>{"update-module-property"});
      continue;
    }
    ASSERT_FALSE(page) << c.type;
    const std::string text = page.error().text();
    ASSERT_GT(text.size(), 38u) << text;
    EXPECT_EQ(text.substr(0, 6), "page '") << text;
    EXPECT_TRUE(mcpElementIdIsValid(text.substr(6, 32))) << text;
    EXPECT_EQ(text.substr(38), c.refusal) << c.type;
    EXPECT_EQ(site.rows("SELECT `id` FROM `pages`"), std::vector<std::string>{"home"}) << c.type;
    EXPECT_EQ(site.rows("SELECT `id` FROM `pages` WHERE `isFront`!=0"), std::vector<std::string>{"home"}) << c.type;
    EXPECT_EQ(site.one("SELECT COUNT(*) FROM `elements`"), "8") << c.type;
    EXPECT_TRUE(site.packets().take().empty()) << c.type;
  }
}

// The write lock is taken before the pages are read: a 404 page that another writer adds while
// the call waits for the lock is seen, and no second one is made.
TEST(McpPageCreate, WaitsForAnotherWriterBeforeReading) {
  PageSite site;
  auto other = site.db();
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(other.exec("INSERT INTO `pages` VALUES ('nf', NULL, 0, 2, 9, '{\"name\":\"Oops\"}')"));
  Result<McpPage> created = fail(Error("not run"));
  std::thread call([&] { created = addMcpPage(site.state(), PageSite::domain, named("Second", 2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(other.exec("COMMIT"));
  call.join();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(),
            "a new custom 404 page cannot be created: this project already has one ('nf', 'Oops'), and a website has one "
            "page of that kind");
  EXPECT_EQ(site.one("SELECT COUNT(*) FROM `pages` WHERE `type`=2"), "1");
}

// Two creations of one URL slug at once: whichever runs second sees the page of the first.
TEST(McpPageCreate, OneSlugCreatedTwiceAtOnce) {
  PageSite site;
  for (int round = 0; round < 150; ++round) {
    const std::string slug = "offer-" + std::to_string(round);
    std::optional<Result<McpPage>> results[2];
    auto create = [&](int i) {
      McpPageCreate c = named("Offer");
      c.urlSlug = Json(slug);
      results[i] = addMcpPage(site.state(), PageSite::domain, c);
    };
    testutil::atOnce([&] { create(0); }, [&] { create(1); });

    ASSERT_NE(results[0]->has_value(), results[1]->has_value()) << round;
    const Result<McpPage>& made = results[0]->has_value() ? *results[0] : *results[1];
    const Result<McpPage>& refused = results[0]->has_value() ? *results[1] : *results[0];
    EXPECT_EQ(refused.error().text(), "urlSlug '" + slug + "' is already the URL slug of page '" + made->id +
                                          "' ('Offer') in the language 'en': a page is reached by a URL of its own");
    EXPECT_EQ(site.rows("SELECT `id` FROM `pages` WHERE json_extract(`data`, '$.alias.en')='" + slug + "'"),
              std::vector<std::string>{made->id});
    EXPECT_EQ(site.packets().take().size(), 1u) << round;
  }
}
