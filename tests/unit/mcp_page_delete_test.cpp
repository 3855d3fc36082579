// pages.delete: where the pages under and behind a deleted page go, the home page that follows,
// the refusals and the one transaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "mcp/content/page_writes.hpp"
#include "mcp/project/page_texts.hpp"
#include "mcp/toolkit.hpp"
#include "mcp_page_fixture.hpp"

using namespace tandem;
using testutil::arguments;
using testutil::PageSite;

namespace {

McpPageTrees treesOf(std::initializer_list<std::tuple<std::string, std::string, int64_t>> rows) {
  McpPageTrees trees;
  for (const auto& [id, parent, sortOrder] : rows) trees[id] = McpPageTree{parent, sortOrder};
  return trees;
}

using Ids = std::vector<std::string>;

}  // namespace

// Two page tools' descriptions come to the length they are stated at after the common sentence.
TEST(McpPageTools, DescriptionLengths) {
  for (auto [name, options, bytes] : {std::tuple{"pages.delete", mcpPagesDeleteOptions(), size_t{1398}},
                                      std::tuple{"pages.create", mcpPagesCreateOptions(), size_t{3372}}}) {
    McpTool tool = mcpNewTool(name, options);
    ASSERT_TRUE(tool.description.starts_with(mcpCommonArgumentsNote())) << name;
    EXPECT_EQ(tool.description.size() - mcpCommonArgumentsNote().size(), bytes) << name;
  }
}

TEST(McpPageDelete, ArgumentRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"a","name":"x"})", "argument 'name' is not an argument of a page: name the page to delete with 'id'"},
      {R"({"id":true})", "argument 'id' must be a string"},
      {R"({"id":null})", "argument 'id' is required"},
      {"{}", "argument 'id' is required"},
  };
  for (const auto& [args, refusal] : cases) {
    auto got = mcpPageDeleteFrom(arguments(args));
    ASSERT_FALSE(got) << args;
    EXPECT_EQ(got.error().text(), refusal);
  }
  auto id = mcpPageDeleteFrom(arguments(R"({"id":"\t p1 ","loginHashOrSharedLink":"h","collaboratorName":"c"})"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "p1");
}

TEST(McpPageDelete, Placement) {
  struct Case {
    std::string name;
    McpPageTrees trees;
    std::string id;
    Ids children, followers;
    int64_t shift;
    std::string parent;
  };
  const Case cases[] = {
      {"three children, equal sort orders by id",
       treesOf({{"d", "", 5}, {"b", "d", 2}, {"a", "d", 2}, {"c", "d", 7}, {"t1", "", 4}, {"t2", "", 6}, {"t3", "", 9},
                {"x", "t1", 8}}),
       "d", Ids{"a", "b", "c"}, Ids{"t2", "t3"}, 2, ""},
      {"no children", treesOf({{"d", "p", 2}, {"s1", "p", 1}, {"s2", "p", 3}, {"s3", "p", 4}, {"o", "", 5}}), "d", Ids{},
       Ids{"s2", "s3"}, -1, "p"},
      {"one child", treesOf({{"d", "", 1}, {"k", "d", 3}, {"n", "", 2}}), "d", Ids{"k"}, Ids{"n"}, 0, ""},
      {"siblings at the top level", treesOf({{"d", "", 3}, {"t", "", 4}, {"k", "d", 1}}), "d", Ids{"k"}, Ids{"t"}, 0, ""},
      {"grandchildren stay", treesOf({{"d", "", 1}, {"k", "d", 1}, {"g", "k", 1}}), "d", Ids{"k"}, Ids{}, 0, ""},
      {"a page of itself", treesOf({{"d", "d", 2}, {"k", "d", 1}, {"t", "", 3}}), "d", Ids{"k"}, Ids{"t"}, 0, ""},
      {"not there", treesOf({{"a", "", 1}}), "zz", Ids{}, Ids{}, 0, ""},
  };
  for (const auto& c : cases) {
    McpPagePlacement place = mcpPagePlace(c.trees, c.id);
    EXPECT_EQ(place.children, c.children) << c.name;
    EXPECT_EQ(place.followers, c.followers) << c.name;
    EXPECT_EQ(place.shift, c.shift) << c.name;
    EXPECT_EQ(place.parentId, c.parent) << c.name;
  }
}

TEST(McpPageDelete, ChildrenTakeThePlaceOfTheirPage) {
  PageSite site(R"sql(
    INSERT INTO `pages` VALUES ('d', NULL, 0, 0, 5, '{"name":"Dee"}');
    INSERT INTO `pages` VALUES ('b', 'd', 0, 0, 2, '{}'), ('a', 'd', 0, 0, 2, '{}'), ('c', 'd', 0, 0, 7, '{}');
    INSERT INTO `pages` VALUES ('t6', NULL, 0, 0, 6, '{}'), ('t9', '0', 0, 0, 9, '{}'), ('t4', NULL, 0, 0, 4, '{}');
    INSERT INTO `pages` VALUES ('g', 'a', 0, 0, 1, '{}'), ('u', 'home', 0, 0, 8, '{}');
    INSERT INTO `elements` (`id`, `pageId`, `class`, `sortOrder`, `data`) VALUES ('e1', 'd', 'LayoutElement', 0, '{}'),
      ('e2', 'd', 'TextArea', 1, '{}');
  )sql");
  testutil::McpLines lines;
  auto got = deleteMcpPage(site.state(), PageSite::domain, "d");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->movedUp, (Ids{"a", "b", "c"}));
  EXPECT_EQ(got->pages, 1);
  EXPECT_EQ(got->elements, 2);
  EXPECT_FALSE(got->homePage);
  EXPECT_EQ(got->page.id, "d");
  EXPECT_EQ(site.rows("SELECT `id`, `parentId`, `sortOrder` FROM `pages` ORDER BY `id`"),
            (Ids{"a|NULL|5", "b|NULL|6", "c|NULL|7", "g|a|1", "home|NULL|1", "t4|NULL|4", "t6|NULL|8", "t9|0|11",
                 "u|home|8"}));
  EXPECT_EQ(site.one("SELECT COUNT(*) FROM `elements` WHERE `pageId`='d'"), "0");
  EXPECT_EQ(site.packets().actionTypes(), Ids{"update-module-property"});
  EXPECT_EQ(lines.lines(), Ids{"Deleted page d of pages.test: 1 pages and 2 elements, 3 pages moved up"});
}

TEST(McpPageDelete, FollowersCloseUpOrStay) {
  struct Case {
    std::string sql;
    Ids rows;
  };
  const Case cases[] = {
      {"INSERT INTO `pages` VALUES ('d', 'home', 0, 0, 2, '{}'), ('s1', 'home', 0, 0, 1, '{}'), "
       "('s3', 'home', 0, 0, 3, '{}'), ('t', NULL, 0, 0, 3, '{}')",
       Ids{"home|NULL|1", "s1|home|1", "s3|home|2", "t|NULL|3"}},
      {"INSERT INTO `pages` VALUES ('d', '0', 0, 0, 2, '{}'), ('k', 'd', 0, 0, 4, '{}'), ('t', NULL, 0, 0, 3, '{}')",
       Ids{"home|NULL|1", "k|NULL|2", "t|NULL|3"}},
      // A page of itself: its subpages come to the top level instead of under a page that is gone.
      {"INSERT INTO `pages` VALUES ('d', 'd', 0, 0, 2, '{}'), ('k', 'd', 0, 0, 1, '{}'), ('m', 'd', 0, 0, 5, '{}'), "
       "('t', NULL, 0, 0, 3, '{}')",
       Ids{"home|NULL|1", "k|NULL|2", "m|NULL|3", "t|NULL|4"}},
  };
  for (const auto& c : cases) {
    PageSite site(c.sql);
    auto got = deleteMcpPage(site.state(), PageSite::domain, "d");
    ASSERT_TRUE(got) << c.sql << ": " << got.error().text();
    EXPECT_EQ(site.rows("SELECT `id`, COALESCE(`parentId`, 'NULL'), `sortOrder` FROM `pages` ORDER BY `id`"), c.rows)
        << c.sql;
  }
}

TEST(McpPageDelete, HomePageMovesToTheFirstRegularPageById) {
  PageSite site(R"sql(
    INSERT INTO `pages` VALUES ('b-page', NULL, 0, 0, 3, '{"name":{"en":"Bee"}}');
    INSERT INTO `pages` VALUES ('a-pop', NULL, 0, 1, 2, '{"name":"Pop"}');
    INSERT INTO `pages` VALUES ('c-page', 'home', 0, 0, 1, '{"name":"Sea"}');
  )sql");
  auto got = deleteMcpPage(site.state(), PageSite::domain, "home");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->homePage);
  EXPECT_EQ(got->homePage->id, "b-page");
  EXPECT_TRUE(got->homePage->isHomePage);
  EXPECT_TRUE(got->page.isHomePage);
  EXPECT_EQ(got->movedUp, Ids{"c-page"});
  // Every element row of the page goes (its placements of shared elements too); the shared ones stay.
  EXPECT_EQ(got->elements, 6);
  EXPECT_EQ(site.rows("SELECT `id` FROM `elements` ORDER BY `id`"), (Ids{"common-menu", "common-menu-link"}));
  EXPECT_EQ(site.rows("SELECT `id` FROM `pages` WHERE `isFront`!=0"), Ids{"b-page"});
}

// The page that takes the home flag may hold data that is no object of properties: it is read as
// the page list reads it (no texts), and the deletion, stored already, is answered and announced.
TEST(McpPageDelete, NewHomePageWithDamagedData) {
  const std::string damaged[] = {"not json", "[1]", R"({"name":)", R"("Bee")"};
  for (const auto& data : damaged) {
    PageSite site("INSERT INTO `pages` VALUES ('b-page', NULL, 0, 0, 2, '" + data + "')");
    testutil::McpLines lines;
    auto got = deleteMcpPage(site.state(), PageSite::domain, "home");
    ASSERT_TRUE(got) << data << ": " << got.error().text();
    ASSERT_TRUE(got->homePage) << data;
    EXPECT_EQ(writeJson(mcpPageRecord(*got->homePage)),
              R"({"id":"b-page","type":0,"isHomePage":true,"name":null,"title":null,"description":null,)"
              R"("keywords":null,"urlSlug":null})")
        << data;
    EXPECT_EQ(mcpPageShownName(*got->homePage), "") << data;
    EXPECT_EQ(site.rows("SELECT `id`, `isFront`, `data` FROM `pages`"), Ids{"b-page|1|" + data});
    auto packets = site.packets().take();
    ASSERT_EQ(packets.size(), 1u) << data;
    EXPECT_EQ(packets[0].req.actionType, "update-module-property");
    EXPECT_NE(packets[0].req.data.find(
                  R"("pages":[{"id":"b-page","isFront":true,"parentId":null,"sortOrder":1,"type":0}])"),
              std::string::npos)
        << packets[0].req.data;
    auto logged = lines.lines();
    EXPECT_TRUE(std::count(logged.begin(), logged.end(),
                           "Deleted page home of pages.test: 1 pages and 6 elements, 0 pages moved up") == 1)
        << data;
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
      return line.starts_with("Failed parsing data of page 'b-page': ");
    })) << data;
  }
}

TEST(McpPageDelete, Refusals) {
  struct Case {
    std::string sql;
    std::string id;
    std::string refusal;
  };
  const Case cases[] = {
      {"INSERT INTO `pages` VALUES ('nf', NULL, 0, 2, 2, '{\"name\":\"Oops\"}')", "nf",
       "page 'nf' cannot be deleted: it is the custom 404 page of the website ('Oops'), and a website keeps the one page "
       "of that kind it has, so the builder does not delete it"},
      {"INSERT INTO `pages` VALUES ('mt', NULL, 0, 3, 2, '{\"name\":{\"en\":\"Closed\"}}')", "mt",
       "page 'mt' cannot be deleted: it is the custom maintenance page of the website ('Closed'), and a website keeps "
       "the one page of that kind it has, so the builder does not delete it"},
      {"INSERT INTO `pages` VALUES ('pop', NULL, 0, 1, 2, '{}')", "home",
       "page 'home' cannot be deleted: no regular page of the website would be left, and a website keeps one page at "
       "least (a popup is not a page of its own)"},
      {"DELETE FROM `pages`; INSERT INTO `pages` VALUES ('p1', NULL, 0, 1, 1, '{}'), ('p2', NULL, 0, 1, 2, '{}')", "p1",
       "page 'p1' cannot be deleted: no regular page of the website would be left, and a website keeps one page at "
       "least (a popup is not a page of its own)"},
      {"", "nope", "page 'nope' not found in project 'pages.test'"},
  };
  for (const auto& c : cases) {
    PageSite site(c.sql);
    auto before = site.rows("SELECT * FROM `pages` ORDER BY `id`");
    auto got = deleteMcpPage(site.state(), PageSite::domain, c.id);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().text(), c.refusal);
    EXPECT_EQ(site.rows("SELECT * FROM `pages` ORDER BY `id`"), before);
    EXPECT_TRUE(site.packets().take().empty());
  }
  // A popup goes while a regular page stays.
  PageSite site("INSERT INTO `pages` VALUES ('pop', NULL, 0, 1, 2, '{}')");
  EXPECT_TRUE(deleteMcpPage(site.state(), PageSite::domain, "pop"));
}

TEST(McpPageDelete, AFailedStepLeavesEverything) {
  PageSite site(R"sql(
    INSERT INTO `pages` VALUES ('d', NULL, 0, 0, 2, '{}'), ('k', 'd', 0, 0, 1, '{}');
    CREATE TRIGGER `keep` BEFORE DELETE ON `pages` BEGIN SELECT RAISE(ABORT, 'kept'); END;
  )sql");
  auto got = deleteMcpPage(site.state(), PageSite::domain, "home");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "failed deleting the page: kept");
  EXPECT_EQ(site.rows("SELECT `id`, COALESCE(`parentId`, 'NULL'), `sortOrder`, `isFront` FROM `pages` ORDER BY `id`"),
            (Ids{"d|NULL|2|0", "home|NULL|1|1", "k|d|1|0"}));
  EXPECT_EQ(site.one("SELECT COUNT(*) FROM `elements`"), "8");
  EXPECT_TRUE(site.packets().take().empty());
}

// A page made the home page while another call deletes it: whichever runs first, the website
// ends with one home page, and it is a page that exists.
TEST(McpPageDelete, HomePageGivenToAPageBeingDeleted) {
  PageSite site;
  int updatedFirst = 0;
  for (int round = 0; round < 150; ++round) {
    const std::string id = "a" + std::to_string(round);
    site.exec("INSERT INTO `pages` VALUES ('" + id + "', NULL, 0, 0, 2, '{\"name\":\"A\"}')");
    McpPageUpdate update;
    update.id = id;
    update.isHomePage = true;
    std::optional<Result<McpPageUpdated>> updated;
    std::optional<Result<McpPageDeleted>> deleted;
    testutil::atOnce([&] { updated = updateMcpPage(site.state(), PageSite::domain, update); },
                     [&] { deleted = deleteMcpPage(site.state(), PageSite::domain, id); });

    ASSERT_TRUE(*deleted) << round << ": " << deleted->error().text();
    if (*updated) {
      // The flag came to the page first, and went on to the one regular page left.
      ++updatedFirst;
      ASSERT_TRUE((*deleted)->homePage) << round;
      EXPECT_EQ((*deleted)->homePage->id, "home") << round;
    } else {
      EXPECT_EQ(updated->error().text(), "page '" + id + "' not found in project 'pages.test'") << round;
      EXPECT_FALSE((*deleted)->homePage) << round;
    }
    ASSERT_EQ(site.rows("SELECT `id`, `isFront` FROM `pages`"), Ids{"home|1"}) << round;
    site.packets().take();
  }
  // Not a check of the order, only a note of how the rounds fell.
  RecordProperty("updatedFirst", updatedFirst);
}
