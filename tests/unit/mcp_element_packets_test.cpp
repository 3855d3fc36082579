/*
 * Checks the packet data that describes a change to an element. mcpElementSubtree collects an
 * element with its descendants, mcpElementPacketDataOf nests them into one JSON object, and
 * mcpElementUpdatePackets compares the element before and after a change to choose the packets and
 * their order. The sibling that a move or add refers to is found separately by
 * mcpElementNextSibling and handed in by the caller. Parent loops, unknown ids and trees past the
 * size cap are covered too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "mcp/project/element_packets.hpp"
#include "project_fixture.hpp"

using namespace tandem;
using namespace tandem::testutil;

namespace {

// kid-a and kid-b tie on sort order 2, so their order depends on the id. The data column varies as
// well: an object, an array, NULL, and in 'empty-parent' a text that is not JSON. loop-a and
// loop-b are each other's parent.
constexpr const char* treeSql = R"(
INSERT INTO `pages` (`id`, `parentId`, `isFront`, `type`, `sortOrder`, `data`) VALUES ('about', NULL, 0, 0, 2, '{}');
INSERT INTO `elements` (`id`, `pageId`, `parentId`, `referenceTo`, `isBackground`, `class`, `rootBlockType`, `sortOrder`, `data`) VALUES
  ('box', 'home', 'home-body', NULL, 0, 'LayoutElement', NULL, 2, '{"content":{"hAlign":"center"},"width":"100%"}'),
  ('kid-b', 'home', 'box', NULL, 0, 'TextArea', NULL, 2, '{"content":{"text":"b"}}'),
  ('kid-a', 'home', 'box', NULL, 0, 'TextArea', NULL, 2, '[1,2]'),
  ('kid-bg', 'home', 'box', NULL, 1, 'Picture', NULL, 1, NULL),
  ('after-box', 'home', 'home-body', NULL, 0, 'TextArea', NULL, 3, '{}'),
  ('bg-after', 'home', 'home-body', NULL, 1, 'Picture', NULL, 4, '{}'),
  ('empty-parent', 'home', '', NULL, 0, 'TextArea', NULL, 1, 'oops'),
  ('loop-a', 'about', 'loop-b', NULL, 0, 'Loop', NULL, 1, '{}'),
  ('loop-b', 'about', 'loop-a', NULL, 0, 'Loop', NULL, 2, '{}');
)";

// A website with the rows above, plus the statements in `extra`, which run after them and may
// refer to them.
struct TreeDb {
  BuilderFixture builder;
  SqliteDb db;
  explicit TreeDb(const std::string& extra = "") {
    auto opened = SqliteDb::open(builder.addWebsite("example.com", true, std::string(treeSql) + extra));
    EXPECT_TRUE(opened);
    db = std::move(*opened);
  }
  McpElement element(const std::string& id) {
    auto e = findMcpElement(db, id);
    EXPECT_TRUE(e) << id;
    // An unknown id marks the test as failed and yields a default element, so the caller does not
    // dereference an error.
    return e.value_or(McpElement{});
  }
};

TEST(McpElementPackets, SubtreeDataNestsChildrenOnce) {
  TreeDb t;
  auto subtree = mcpElementSubtree(t.db, "box");
  ASSERT_TRUE(subtree);
  // Collects the ids already nested, so that an element is written once. It has to be cleared
  // before an unrelated tree is built with it.
  std::set<std::string> taken;
  // The children go into "content" beside the box's own hAlign, ordered by sort order and then id.
  // kid-a's array becomes its content whole, and kid-bg, whose data is NULL, has no content key.
  // "isBackgroundElement" is written only for the background child.
  EXPECT_EQ(writeJson(mcpElementPacketDataOf(*subtree, taken, t.element("box"))),
            R"({"class":"LayoutElement","content":{"children":[)"
            R"({"class":"Picture","id":"kid-bg","isBackgroundElement":true,"parentId":"box","rootBlockType":null,"sortOrder":1},)"
            R"({"class":"TextArea","content":[1,2],"id":"kid-a","parentId":"box","rootBlockType":null,"sortOrder":2},)"
            R"({"class":"TextArea","content":{"text":"b"},"id":"kid-b","parentId":"box","rootBlockType":null,"sortOrder":2}],)"
            R"("hAlign":"center"},"id":"box","parentId":"home-body","rootBlockType":null,"sortOrder":2,"width":"100%"})");

  auto loop = mcpElementSubtree(t.db, "loop-a");
  ASSERT_TRUE(loop);
  ASSERT_EQ(loop->size(), 2u);
  taken.clear();
  // loop-a is the child of loop-b, but it is already taken as the root, so the nesting stops after
  // one level.
  EXPECT_EQ(writeJson(mcpElementPacketDataOf(*loop, taken, t.element("loop-a"))),
            R"({"class":"Loop","content":{"children":[{"class":"Loop","id":"loop-b","parentId":"loop-a","rootBlockType":null,"sortOrder":2}]},"id":"loop-a","parentId":"loop-b","rootBlockType":null,"sortOrder":1})");
  taken.clear();
  // With an empty subtree there are no children to nest. The empty parent is written as null, and
  // data that is not JSON is passed on as a string.
  EXPECT_EQ(writeJson(mcpElementPacketDataOf({}, taken, t.element("empty-parent"))),
            R"({"class":"TextArea","content":"oops","id":"empty-parent","parentId":null,"rootBlockType":null,"sortOrder":1})");
  TreeDb withNull("INSERT INTO `elements` (`id`, `pageId`, `parentId`, `class`, `sortOrder`, `data`) "
                  "VALUES ('null-data', 'home', '', 'TextArea', 5, 'null');");
  // The JSON text null counts as no data, so there is no content key, just as for a NULL column.
  EXPECT_EQ(writeJson(mcpElementPacketDataOf({}, taken, withNull.element("null-data"))),
            R"({"class":"TextArea","id":"null-data","parentId":null,"rootBlockType":null,"sortOrder":5})");

  auto ids = mcpElementSubtreeIds(t.db, "loop-b");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
  auto missing = mcpElementSubtreeIds(t.db, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "element 'nope' not found in the project");
  auto missingTree = mcpElementSubtree(t.db, "nope");
  ASSERT_FALSE(missingTree);
  EXPECT_EQ(missingTree.error().text(), "element 'nope' not found in the project");
}

TEST(McpElementPackets, SubtreeCap) {
  // 1999 children under "big": 2000 elements with it; one more is past the cap.
  TreeDb t(
      "INSERT INTO `elements` (`id`, `pageId`, `parentId`, `class`, `sortOrder`, `data`) VALUES "
      "('big', 'home', 'home-body', 'LayoutElement', 9, '{}');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 1999) "
      "INSERT INTO `elements` (`id`, `pageId`, `parentId`, `class`, `sortOrder`, `data`) "
      "SELECT printf('c%04d', i), 'home', 'big', 'TextArea', i, '{}' FROM n;");
  auto full = mcpElementSubtree(t.db, "big");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 2000u);
  // The new row lies one level deeper and on another page, and it still counts: the tree now has
  // 2001 elements.
  ASSERT_TRUE(t.db.exec("INSERT INTO `elements` (`id`, `pageId`, `parentId`, `class`, `sortOrder`) VALUES ('c9999', 'about', 'c0001', 'X', 1)"));
  auto over = mcpElementSubtree(t.db, "big");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "element 'big' holds more than 2000 elements, which is more than a packet carries");
}

TEST(McpElementPackets, NextSibling) {
  TreeDb t;
  // Siblings share page and parent and are ordered by sort order, then id. An empty result means
  // that none follows. Background elements are skipped as results, but one can be the starting
  // point, as kid-bg shows.
  struct Case {
    const char* id;
    const char* expected;
  } cases[] = {
      {"box", "after-box"},     // the background element after it does not count
      {"after-box", ""},
      {"kid-bg", "kid-a"},
      {"kid-a", "kid-b"},       // same sort order, larger id
      {"home-header", "home-body"},
      {"empty-parent", ""},     // parent "" is not NULL
  };
  for (const auto& c : cases) {
    auto next = mcpElementNextSibling(t.db, t.element(c.id));
    ASSERT_TRUE(next) << c.id;
    EXPECT_EQ(*next, c.expected) << c.id;
  }
  McpElement noPage = t.element("box");
  noPage.pageId.reset();
  // An element without a page has no siblings to search, and this gives an empty id and no error.
  EXPECT_EQ(*mcpElementNextSibling(t.db, noPage), "");
}

TEST(McpElementPackets, UpdatePacketsByChange) {
  TreeDb t;
  McpElement before = t.element("box");
  // Read once for the whole table: the cases change a copy of the element and never write to the
  // database.
  auto subtree = *mcpElementSubtree(t.db, "box");
  Json props = *parseJson(R"({"width":"50%"})");
  // `pages` is the page of each packet in order; `nestedAt` the packet whose data carries the
  // whole subtree (the three children of "box"), -1 for none.
  struct Case {
    const char* name;
    std::function<void(McpElement&)> change;
    bool withProperties;
    std::vector<std::string> kinds;
    std::vector<std::string> pages;
    std::string firstData;
    int nestedAt;
  } cases[] = {
      {"properties only", [](McpElement&) {}, true, {"update-property"}, {"home"},
       R"({"id":"box","properties":{"width":"50%"}})", -1},
      {"nothing", [](McpElement&) {}, false, {}, {}, "", -1},
      {"sort order", [](McpElement& e) { e.sortOrder = 7; }, false, {"move"}, {"home"},
       R"({"after":false,"id":"box","parentId":"home-body","refId":"next"})", -1},
      {"empty parent", [](McpElement& e) { e.parentId = ""; }, false, {"move"}, {"home"},
       R"({"after":false,"id":"box","parentId":"","refId":"next"})", -1},
      {"background and class and properties",
       [](McpElement& e) {
         e.isBackground = 1;
         e.className = "Gallery";
       },
       true, {"move", "update", "update-property"}, {"home", "home", "home"}, "", 1},
      {"reference set", [](McpElement& e) { e.referenceTo = "common-menu"; }, false, {"update"}, {"home"}, "", 0},
      {"root kind NULL to empty", [](McpElement& e) { e.rootBlockType = ""; }, false, {}, {}, "", -1},
      {"other page", [](McpElement& e) { e.pageId = "about"; e.sortOrder = 1; }, true, {"remove", "add"},
       {"home", "about"}, R"({"id":"box","fromAllPages":false})", 1},
  };
  for (const auto& c : cases) {
    McpElement after = before;
    c.change(after);
    // "next" comes back as refId with "after" false, so the element is placed before that sibling.
    // A null pointer for the properties means that none were changed.
    auto packets = mcpElementUpdatePackets(subtree, "next", c.withProperties ? &props : nullptr, before, after);
    ASSERT_TRUE(packets) << c.name;
    std::vector<std::string> kinds, pages;
    for (auto& p : *packets) {
      kinds.push_back(p.actionType);
      pages.push_back(p.pageId);
    }
    EXPECT_EQ(kinds, c.kinds) << c.name;
    EXPECT_EQ(pages, c.pages) << c.name;
    // An empty `firstData` leaves the first packet unchecked, and in the "nothing" case there is
    // no first packet to read.
    if (!c.firstData.empty()) {
      EXPECT_EQ(packets->front().data, c.firstData) << c.name;
    }
    for (auto& p : *packets) {
      if (p.actionType != "add") continue;
      auto add = *parseJson(p.data);
      EXPECT_EQ(add["refId"], "next") << c.name;
      EXPECT_EQ(add["after"], false) << c.name;
    }
    if (c.nestedAt >= 0) {
      // Stops the test before the index below could run past the packets.
      ASSERT_LT(static_cast<size_t>(c.nestedAt), packets->size()) << c.name;
      auto data = *parseJson((*packets)[c.nestedAt].data);
      EXPECT_EQ(data["id"], "box") << c.name;
      EXPECT_EQ(data["content"]["children"].size(), 3u) << c.name;
    }
  }
}

TEST(McpElementPackets, RemoveData) {
  // The flag is written as passed; the "other page" case above expects false for an element that
  // leaves one page.
  EXPECT_EQ(mcpElementRemoveData("x", true), R"({"id":"x","fromAllPages":true})");
}

}  // namespace
