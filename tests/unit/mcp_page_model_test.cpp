// The page readers, the page list packet with its length limit, and the reload packet.
#include <gtest/gtest.h>

#include <filesystem>

#include "mcp/project/page_model.hpp"
#include "mcp/project/page_packets.hpp"
#include "project_fixture.hpp"

using namespace tandem;

namespace {

constexpr char site[] = "pages.test";

SqliteDb openDb(const std::string& path) {
  auto db = SqliteDb::open(path);
  EXPECT_TRUE(db) << path;
  return std::move(*db);
}

}  // namespace

TEST(McpPageModel, TypeWords) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "page"}, {1, "popup"}, {2, "custom 404 page"}, {3, "custom maintenance page"}, {7, "page of type 7"},
      {-1, "page of type -1"}};
  for (const auto& [type, words] : cases) EXPECT_EQ(mcpPageTypeName(type), words);
}

TEST(McpPageModel, ListsPagesInOrderWithTheirTexts) {
  testutil::BuilderFixture builder;
  auto path = builder.addWebsite(site, true, R"sql(
    INSERT INTO `pages` VALUES ('b-pop', NULL, 0, 1, 2, '{"name":"Pop","title":7,"popupMode":true}');
    INSERT INTO `pages` VALUES ('a-pop', 'home', 0, 1, 2, NULL);
    INSERT INTO `pages` VALUES ('broken', NULL, 0, 0, 3, '{"name":');
    INSERT INTO `pages` VALUES ('nulls', NULL, 0, 0, 4, 'null');
  )sql");
  auto db = openDb(path);
  testutil::McpLines lines;
  auto pages = queryMcpPages(db);
  ASSERT_TRUE(pages) << pages.error().text();
  EXPECT_EQ(writeJson(mcpPageRecords(*pages)),
            R"([{"id":"home","type":0,"isHomePage":true,"name":{"en":"Home"},"title":{"en":"Home"},)"
            R"("description":{"en":"Welcome to the demo site"},"keywords":{"en":""},"urlSlug":{"en":"home"}},)"
            R"({"id":"a-pop","type":1,"isHomePage":false,"name":null,"title":null,"description":null,"keywords":null,"urlSlug":null},)"
            R"({"id":"b-pop","type":1,"isHomePage":false,"name":"Pop","title":7,"description":null,"keywords":null,"urlSlug":null},)"
            R"({"id":"broken","type":0,"isHomePage":false,"name":null,"title":null,"description":null,"keywords":null,"urlSlug":null},)"
            R"({"id":"nulls","type":0,"isHomePage":false,"name":null,"title":null,"description":null,"keywords":null,"urlSlug":null}])");
  auto logged = lines.lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Failed parsing data of page 'broken': json decode page data failed: ")) << logged[0];

  auto one = queryMcpPage(db, "b-pop");
  ASSERT_TRUE(one);
  EXPECT_EQ(writeJson(one->name), R"("Pop")");
  auto missing = queryMcpPage(db, "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "page 'gone' not found in project");
  auto broken = queryMcpPage(db, "broken");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("failed parsing the data of page 'broken': json decode page data failed: "))
      << broken.error().text();
}

// One page read out of the rows: the others are only checked, with the list's log lines.
TEST(McpPageModel, OnePageOfTheRowsLogsAsTheListDoes) {
  testutil::BuilderFixture builder;
  auto path = builder.addWebsite(site, true, R"sql(
    INSERT INTO `pages` VALUES ('b-pop', NULL, 0, 1, 2, '{"title":7,"name":"Pop"}');
    INSERT INTO `pages` VALUES ('broken', NULL, 0, 0, 3, '{"name":');
    INSERT INTO `pages` VALUES ('odd', NULL, 0, 0, 4, '[1]');
  )sql");
  auto db = openDb(path);
  auto rows = mcpPlainStoredPages(db);
  ASSERT_TRUE(rows && *rows);
  std::vector<std::string> listLines;
  {
    testutil::McpLines lines;
    (void)mcpPagesOf(**rows);
    listLines = lines.lines();
  }
  ASSERT_EQ(listLines.size(), 2u);
  for (std::string id : {"b-pop", "broken", "home", "gone"}) {
    testutil::McpLines lines;
    auto page = mcpPageOf(**rows, id);
    EXPECT_EQ(lines.lines(), listLines) << id;
    ASSERT_EQ(page.has_value(), id != "gone") << id;
    if (!page) continue;
    EXPECT_EQ(page->id, id);
    EXPECT_EQ(writeJson(mcpPageRecord(*page)), writeJson(mcpPageRecord(*mcpFindPage(mcpPagesOf(**rows), id))));
  }
}

TEST(McpPageModel, RowsThatCannotBeRead) {
  struct Case {
    std::string sql;
    std::string error;
  };
  const Case cases[] = {
      {"INSERT INTO `pages` VALUES ('x', NULL, 0, NULL, 1, '{}')",
       "scan failed: sql: Scan error on column index 1, name \"type\": converting NULL to int64 is unsupported"},
      {"INSERT INTO `pages` VALUES ('x', NULL, NULL, 0, 1, '{}')",
       "scan failed: sql: Scan error on column index 2, name \"isFront\": converting NULL to int64 is unsupported"},
      {"INSERT INTO `pages` VALUES ('x', NULL, 0, 'popup', 1, '{}')",
       "scan failed: sql: Scan error on column index 1, name \"type\": converting driver.Value type string "
       "(\"popup\") to a int64: invalid syntax"},
      {"DROP TABLE `pages`", "select failed: no such table: pages"},
  };
  testutil::BuilderFixture builder;
  int n = 0;
  for (const auto& c : cases) {
    std::string domain = "rows" + std::to_string(n++) + ".test";
    builder.addWebsite(domain, true, c.sql);
    State state(builder.config());
    auto pages = findMcpPages(state, domain);
    ASSERT_FALSE(pages) << c.sql;
    EXPECT_EQ(pages.error().text(), c.error);
  }
  State state(builder.config());
  auto none = findMcpPages(state, "absent.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "project database not found for domain 'absent.test'");
  // A file that cannot be opened fails the read's first statement, as the writers' set-up does.
  std::string dir = builder.addWebsite("dir.test", true, "");
  std::filesystem::remove(dir);
  std::filesystem::create_directory(dir);
  auto unopened = findMcpPages(state, "dir.test");
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().text(), "select failed: unable to open database file: is a directory");
  // Text that holds a whole number and a whole real number read as integers.
  builder.addWebsite("whole.test", true, "INSERT INTO `pages` VALUES ('x', NULL, '1', 2.0, 1, '{}')");
  auto whole = findMcpPages(state, "whole.test");
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->back().type, 2);
  EXPECT_TRUE(whole->back().isHomePage);
}

TEST(McpPagePackets, PageListEntries) {
  testutil::BuilderFixture builder;
  auto path = builder.addWebsite(site, true, R"sql(
    UPDATE `options` SET `value`='{"content":{"anchors":[{"id":"a1","name":"Top"}],"languages":[]}}' WHERE `key`='__Site__';
    INSERT INTO `pages` VALUES ('sub', 'home', 0, 0, 1, '{"name":"Sub","id":"stale","sortOrder":99,"bg":{"c":1.5}}');
    INSERT INTO `pages` VALUES ('zero', '0', 0, 1, 2, '[1,2]');
  )sql");
  auto db = openDb(path);
  testutil::McpLines lines;
  auto packet = mcpPageListPacket(db, site);
  ASSERT_TRUE(packet) << packet.error().text();
  EXPECT_EQ(packet->domain, site);
  EXPECT_EQ(packet->lh, "");
  EXPECT_EQ(packet->pageId, "");
  EXPECT_EQ(packet->actionType, "update-module-property");
  EXPECT_FALSE(packet->relay);
  EXPECT_EQ(packet->data,
            R"({"id":"SiteModule","properties":{"anchors":[{"id":"a1","name":"Top"}],"pages":[)"
            R"({"alias":{"en":"home"},"description":{"en":"Welcome to the demo site"},"id":"home","isFront":true,)"
            R"("keywords":{"en":""},"name":{"en":"Home"},"parentId":null,"sortOrder":1,"title":{"en":"Home"},"type":0},)"
            R"({"bg":{"c":1.5},"id":"sub","isFront":false,"name":"Sub","parentId":"home","sortOrder":1,"type":0},)"
            R"({"id":"zero","isFront":false,"parentId":"0","sortOrder":2,"type":1}]}})");
  auto logged = lines.lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Failed parsing data of page 'zero': ")) << logged[0];
}

TEST(McpPagePackets, AnchorsOfSettingsThatCannotBeRead) {
  struct Case {
    std::string sql;
    std::string logged;  // the start of the one line, or "" for none
  };
  const Case cases[] = {
      {"DELETE FROM `options`", ""},
      {"UPDATE `options` SET `value`='' WHERE `key`='__Site__'", ""},
      {"UPDATE `options` SET `value`='{\"content\":[]}' WHERE `key`='__Site__'", ""},
      {"UPDATE `options` SET `value`='[]' WHERE `key`='__Site__'", "Failed parsing the site data of '__Site__': "},
      {"DROP TABLE `options`", "Failed reading the site data of '__Site__': "},
  };
  testutil::BuilderFixture builder;
  int n = 0;
  for (const auto& c : cases) {
    std::string domain = "anchors" + std::to_string(n++) + ".test";
    auto db = openDb(builder.addWebsite(domain, true, c.sql));
    testutil::McpLines lines;
    auto list = mcpPageListOf(db);
    ASSERT_TRUE(list) << c.sql;
    EXPECT_TRUE(list->anchors.is_null()) << c.sql;
    auto logged = lines.lines();
    if (c.logged.empty()) {
      EXPECT_TRUE(logged.empty()) << c.sql;
    } else {
      ASSERT_EQ(logged.size(), 1u) << c.sql;
      EXPECT_TRUE(logged[0].starts_with(c.logged)) << logged[0];
    }
  }
}

TEST(McpPagePackets, WebsiteWithoutPages) {
  testutil::BuilderFixture builder;
  auto db = openDb(builder.addWebsite(site, false));
  auto packet = mcpPageListPacket(db, site);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->data, R"({"id":"SiteModule","properties":{"anchors":null,"pages":[]}})");
  auto pages = queryMcpPages(db);
  ASSERT_TRUE(pages);
  EXPECT_EQ(writeJson(mcpPageRecords(*pages)), "[]");
}

TEST(McpPagePackets, ReloadPacket) {
  Req reload = mcpPageReloadRequest(site);
  EXPECT_EQ(encodeReq(reload),
            R"({"domain":"pages.test","lh":"","pageId":"","actionType":"update-module-property",)"
            R"("data":"{\"id\":\"SiteModule\",\"properties\":{\"changeTemplateComplete\":true}}","relay":false})");
}

// A packet of exactly the largest message goes out; one byte more and the reload goes instead.
TEST(McpPagePackets, LengthLimit) {
  testutil::BuilderFixture builder;
  auto path = builder.addWebsite(site, true);
  auto db = openDb(path);
  // A padding text of n bytes that need escaping in the packet ("<" is six bytes in the data text
  // and seven once that is escaped again inside the packet) and of plain letters.
  auto padTo = [&](size_t plain) {
    std::string data = R"({"name":"Pad","pad":")" + std::string(100, '<') + std::string(plain, 'x') + R"("})";
    ASSERT_TRUE(db.exec("DELETE FROM `pages` WHERE `id`='pad'"));
    ASSERT_TRUE(db.exec("INSERT INTO `pages` VALUES ('pad', NULL, 0, 0, 9, ?)", {data}));
  };
  padTo(0);
  auto base = mcpPageListPacket(db, site);
  ASSERT_TRUE(base);
  size_t baseLength = encodeReq(*base).size();
  ASSERT_LT(baseLength, maxMessageBytes);

  padTo(maxMessageBytes - baseLength);
  testutil::McpLines lines;
  auto atLimit = mcpPageListPacket(db, site);
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(encodeReq(*atLimit).size(), maxMessageBytes);
  EXPECT_NE(atLimit->data.find("\"pad\""), std::string::npos);
  EXPECT_TRUE(lines.lines().empty());

  padTo(maxMessageBytes - baseLength + 1);
  auto over = mcpPageListPacket(db, site);
  ASSERT_TRUE(over);
  EXPECT_EQ(encodeReq(*over), encodeReq(mcpPageReloadRequest(site)));
  EXPECT_EQ(lines.lines(), std::vector<std::string>{
                               "Page list of pages.test is 786457 bytes, more than the collaboration protocol carries: "
                               "the clients are told to reload it"});
}

// The page list and the page records are written from the stored text where it is of the usual
// kind; for every stored form they read as writing the generic values would.
TEST(McpPagePackets, WrittenFromStoredTextAsFromValues) {
  testutil::BuilderFixture builder;
  auto path = builder.addWebsite(site, true, R"sql(
    INSERT INTO `pages` VALUES ('p1', NULL, 0, 0, 2, '{"title":{"en":"T","de":"D"},"name":"N","alias":"a","bg":1.0}');
    INSERT INTO `pages` VALUES ('p2', 'p1', 0, 1, 3, '{ "name" : "<b>\u0041\/&" , "name":"again", "n":[1e2,-0,2.50] }');
    INSERT INTO `pages` VALUES ('p3', NULL, 0, 0, 4, '{"keywords":7,"description":null,"id":"x","type":"y"}');
    INSERT INTO `pages` VALUES ('p4', NULL, 0, 0, 5, 'null');
    INSERT INTO `pages` VALUES ('p5', NULL, 0, 0, 6, '');
    INSERT INTO `pages` VALUES ('p6', NULL, 0, 0, 7, '{"name":');
    INSERT INTO `pages` VALUES ('p7', NULL, 0, 0, 8, '["a"]');
    INSERT INTO `pages` VALUES ('p8', NULL, 0, 0, 9, '{"name":"\ud800","big":1e400}');
    INSERT INTO `pages` VALUES ('p9', NULL, 0, 0, 10, '{"name":"Über","deep":{"b":{"d":1,"c":2},"a":[{"z":1,"y":2}]}}');
  )sql");
  auto db = openDb(path);
  testutil::McpLines lines;

  auto list = mcpPageListOf(db);
  ASSERT_TRUE(list) << list.error().text();
  Json properties = Json::object();
  properties["anchors"] = list->anchors;
  properties["pages"] = list->pages;
  Json data = Json::object();
  data["id"] = "SiteModule";
  data["properties"] = properties;
  auto genericLines = lines.lines().size();
  auto packet = mcpPageListPacket(db, site);
  ASSERT_TRUE(packet) << packet.error().text();
  EXPECT_EQ(packet->data, writeJson(data));
  EXPECT_EQ(lines.lines().size(), 2 * genericLines);

  auto stored = mcpPlainStoredPages(db);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(mcpPageListPacketFrom(**stored, db, site).data, packet->data);
  // Entries written before a change stand for the rows it left alone, with the same log lines:
  // the rows that changed and those the canonical writer gave up on are written anew.
  auto entries = mcpPageEntryTexts(**stored);
  std::vector<McpStoredPage> after = **stored;
  std::vector<bool> changed(after.size());
  for (size_t k = 0; k < after.size(); ++k) {
    if (after[k].id == "p1") after[k].data = R"({"name":"changed"})", changed[k] = true;
    if (after[k].id == "home" || after[k].id == "p3") after[k].isFront = after[k].id == "p3", changed[k] = true;
  }
  lines.take();
  std::string fresh = mcpPageListPacketFrom(after, db, site).data;
  auto freshLines = lines.take();
  std::string reused = mcpPageListPacketFrom(after, db, site, &entries, changed).data;
  EXPECT_EQ(reused, fresh);
  EXPECT_EQ(lines.take(), freshLines);
  EXPECT_FALSE(freshLines.empty());
  EXPECT_NE(fresh.find(R"("name":"changed")"), std::string::npos);

  auto pages = queryMcpPages(db);
  ASSERT_TRUE(pages);
  auto records = queryMcpPageRecordsText(db);
  ASSERT_TRUE(records) << records.error().text();
  EXPECT_EQ(records->json, writeJson(mcpPageRecords(*pages)));
  EXPECT_EQ(records->count, pages->size());
  EXPECT_EQ(writeJson(mcpPageRecords(mcpPagesOf(**stored))), records->json);
}
