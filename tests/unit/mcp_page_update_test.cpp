// pages.update: its arguments, the home-page rules, the texts it writes over the stored data.
#include <gtest/gtest.h>

#include "mcp/content/page_writes.hpp"
#include "mcp_page_fixture.hpp"
#include "test_util.hpp"

using namespace tandem;
using testutil::arguments;
using testutil::PageSite;

namespace {

// Beside the seed's home page: a regular page, a popup, a custom 404 page and a maintenance page.
constexpr char morePages[] = R"sql(
  INSERT INTO `pages` VALUES ('about', NULL, 0, 0, 2, '{"name":{"en":"About"},"alias":{"en":"about-us"},"bgColor":"#fff","popupWidth":1.0}');
  INSERT INTO `pages` VALUES ('pop', NULL, 0, 1, 3, '{"name":{"en":"Pop"}}');
  INSERT INTO `pages` VALUES ('nf', NULL, 0, 2, 4, '{"name":{"en":"Oops"}}');
  INSERT INTO `pages` VALUES ('mt', NULL, 0, 3, 5, '{"name":{"en":"Closed"}}');
)sql";

McpPageUpdate updateOf(std::string_view args) {
  auto u = mcpPageUpdateFrom(arguments(args));
  EXPECT_TRUE(u) << args << ": " << (u ? "" : u.error().text());
  return u.value_or(McpPageUpdate{});
}

}  // namespace

TEST(McpPageUpdate, ArgumentRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"a","type":1})",
       "argument 'type' is not a property a page can be given: a page is created with the kind of page it is, and is "
       "not made another kind of page - create a page of that kind and delete this one instead"},
      {R"({"id":"a","data":"{}"})",
       "argument 'data' is the whole serialized data of a page and cannot be written as it is: name the properties the "
       "page is given"},
      {R"({"id":"a","sortOrder":1})", "argument 'sortOrder' is not a property of a page"},
      {R"({"id":5})", "argument 'id' must be a string"},
      {R"({"id":"  "})", "argument 'id' is required"},
      {R"({"name":"A"})", "argument 'id' is required"},
      {R"({"id":"a","isHomePage":1})", "argument 'isHomePage' must be a boolean"},
      {R"({"id":"a","keywords":[]})", "argument 'keywords' must be a text, or an object that maps a language to its text"},
  };
  for (const auto& [args, refusal] : cases) {
    auto got = mcpPageUpdateFrom(arguments(args));
    ASSERT_FALSE(got) << args;
    EXPECT_EQ(got.error().text(), refusal) << args;
  }
  McpPageUpdate u = updateOf(R"({"id":" about\n","isHomePage":null,"name":"","title":null})");
  EXPECT_EQ(u.id, "about");
  EXPECT_FALSE(u.isHomePage);
  EXPECT_EQ(writeJson(*u.name), R"("")");
  EXPECT_FALSE(u.title);
  EXPECT_EQ(updateOf(R"({"id":"a","isHomePage":false})").isHomePage, std::optional<bool>(false));
}

TEST(McpPageUpdate, PropertyList) {
  using V = std::vector<std::string>;
  EXPECT_EQ(mcpPagePropertyList(V{}), "");
  EXPECT_EQ(mcpPagePropertyList(V{"name"}), "name");
  EXPECT_EQ(mcpPagePropertyList(V{"name", "title"}), "name and title");
  EXPECT_EQ(mcpPagePropertyList(V{"isHomePage", "name", "urlSlug"}), "isHomePage, name and urlSlug");
}

TEST(McpPageUpdate, HomePageRules) {
  struct Case {
    std::string args;
    std::string refusal;  // "" when accepted
    std::vector<std::string> front;
  };
  const Case cases[] = {
      {R"({"id":"pop","isHomePage":true})",
       "page 'pop' ('Pop') is a popup and cannot be the page the website opens on: a website opens on one of its pages",
       {"home"}},
      {R"({"id":"nf","isHomePage":true})",
       "page 'nf' ('Oops') is a custom 404 page and cannot be the page the website opens on: a website opens on one of "
       "its pages",
       {"home"}},
      {R"({"id":"mt","isHomePage":true})",
       "page 'mt' ('Closed') is a custom maintenance page and cannot be the page the website opens on: a website opens "
       "on one of its pages",
       {"home"}},
      {R"({"id":"home","isHomePage":false})",
       "page 'home' ('Home') is the page the website opens on and is not told it is not one: a website opens on one "
       "page, so another page is made the page the website opens on instead",
       {"home"}},
      {R"({"id":"home","isHomePage":true})", "", {"home"}},
      {R"({"id":"about","isHomePage":false})", "", {"home"}},
      {R"({"id":"pop","isHomePage":false})", "", {"home"}},
      {R"({"id":"about","isHomePage":true})", "", {"about"}},
  };
  for (const auto& c : cases) {
    PageSite site(morePages);
    auto got = updateMcpPage(site.state(), PageSite::domain, updateOf(c.args));
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << c.args << ": " << got.error().text();
      EXPECT_EQ(got->changed, std::vector<std::string>{"isHomePage"});
      EXPECT_EQ(site.packets().actionTypes(), std::vector<std::string>{"update-module-property"}) << c.args;
    } else {
      ASSERT_FALSE(got) << c.args;
      EXPECT_EQ(got.error().text(), c.refusal);
      EXPECT_TRUE(site.packets().take().empty());
    }
    EXPECT_EQ(site.rows("SELECT `id` FROM `pages` WHERE `isFront`!=0"), c.front) << c.args;
  }
}

TEST(McpPageUpdate, TextsOverTheStoredData) {
  PageSite site(morePages);
  auto got = updateMcpPage(site.state(), PageSite::domain,
                           updateOf(R"({"urlSlug":"Team & Jobs","name":"Team","id":"about","isHomePage":true})"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->changed, (std::vector<std::string>{"isHomePage", "name", "urlSlug"}));
  EXPECT_EQ(writeJson(mcpPageRecord(got->page)),
            R"({"id":"about","type":0,"isHomePage":true,"name":{"en":"Team"},"title":null,"description":null,)"
            R"("keywords":null,"urlSlug":{"en":"Team-Jobs"}})");
  // Keys the tool does not know stay; numbers are carried as they were read.
  EXPECT_EQ(site.one("SELECT `data` FROM `pages` WHERE `id`='about'"),
            R"({"alias":{"en":"Team-Jobs"},"bgColor":"#fff","name":{"en":"Team"},"popupWidth":1})");
  auto packets = site.packets().take();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_NE(packets[0].req.data.find(R"("id":"about","isFront":true,"name":{"en":"Team"})"), std::string::npos);
}

TEST(McpPageUpdate, ObjectTextReplacesTheWholeText) {
  PageSite site(R"sql(
    UPDATE `options` SET `value`='{"content":{"languages":[{"code":"en","isDefault":true},{"code":"de"}]}}' WHERE `key`='__Site__';
    UPDATE `pages` SET `data`='{"name":{"en":"Home","de":"Start"},"title":{"en":"Home","de":"Start"}}';
  )sql");
  auto got = updateMcpPage(site.state(), PageSite::domain, updateOf(R"({"id":"home","title":{"de":"Willkommen"}})"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(site.one("SELECT `data` FROM `pages`"), R"({"name":{"de":"Start","en":"Home"},"title":{"de":"Willkommen"}})");
  // A plain string goes to the default language alone.
  ASSERT_TRUE(updateMcpPage(site.state(), PageSite::domain, updateOf(R"({"id":"home","name":"Welcome"})")));
  EXPECT_EQ(site.one("SELECT json_extract(`data`, '$.name') FROM `pages`"), R"({"en":"Welcome"})");
}

TEST(McpPageUpdate, SlugsOfThisPageAndOfOthers) {
  PageSite site(morePages);
  auto own = updateMcpPage(site.state(), PageSite::domain, updateOf(R"({"id":"about","urlSlug":"ABOUT-US"})"));
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(writeJson(own->page.urlSlug), R"({"en":"ABOUT-US"})");
  auto taken = updateMcpPage(site.state(), PageSite::domain, updateOf(R"({"id":"about","urlSlug":"Home"})"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(),
            "urlSlug 'Home' is already the URL slug of page 'home' ('Home') in the language 'en': a page is reached by a "
            "URL of its own");
}

TEST(McpPageUpdate, RefusalsThatNeedTheDatabase) {
  PageSite site(std::string(morePages) + "INSERT INTO `pages` VALUES ('bad', NULL, 0, 0, 6, '[1]');");
  struct Case {
    std::string args;
    std::string refusal;
    bool prefix = false;
  };
  const Case cases[] = {
      {R"({"id":"nope","name":"X"})", "page 'nope' not found in project 'pages.test'"},
      {R"({"id":"nope"})", "page 'nope' not found in project 'pages.test'"},
      {R"({"id":"about","name":{"en":"","de":""}})",
       "argument 'name' is required: a page is listed by its name, so the name it has in the language the website is "
       "shown in cannot be empty"},
      {R"({"id":"about","name":""})",
       "argument 'name' is required: a page is listed by its name, so the name it has in the language the website is "
       "shown in cannot be empty"},
      {R"({"id":"bad","title":"T"})",
       "failed changing page 'bad': its serialized data is not an object of properties: json: cannot unmarshal array "
       "into Go value of type map[string]interface {}"},
      // Also a call that only moves the home page reads the data first, and writes nothing.
      {R"({"id":"bad","isHomePage":true})",
       "failed changing page 'bad': its serialized data is not an object of properties: json: cannot unmarshal array "
       "into Go value of type map[string]interface {}"},
  };
  for (const auto& c : cases) {
    auto got = updateMcpPage(site.state(), PageSite::domain, updateOf(c.args));
    ASSERT_FALSE(got) << c.args;
    EXPECT_EQ(got.error().text(), c.refusal);
  }
  EXPECT_EQ(site.one("SELECT `data` FROM `pages` WHERE `id`='bad'"), "[1]");
  EXPECT_EQ(site.one("SELECT `id` FROM `pages` WHERE `isFront`!=0"), "home");
  EXPECT_TRUE(site.packets().take().empty());
}

TEST(McpPageUpdate, NothingGivenChangesNothing) {
  PageSite site(morePages);
  auto got = updateMcpPage(site.state(), PageSite::domain, updateOf(R"({"id":"about"})"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->changed.empty());
  EXPECT_EQ(got->page.id, "about");
  EXPECT_EQ(writeJson(got->page.name), R"({"en":"About"})");
  EXPECT_TRUE(site.packets().take().empty());

  // The site's languages are still read, so a broken settings row is logged.
  site.exec("UPDATE `options` SET `value`='not json' WHERE `key`='__Site__'");
  testutil::McpLines lines;
  ASSERT_TRUE(updateMcpPage(site.state(), PageSite::domain, updateOf(R"({"id":"about"})")));
  auto logged = lines.lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Failed reading the languages of a website: ")) << logged[0];
}
