/*
 * Checks how JSON arguments become a filter, how the filter selects rows of `elements`, and how a
 * row becomes an McpElement or an error. mcpElementFilterFrom yields accepted values per column; a
 * row must match every named column, and one matching value per column is enough. queryMcpElements
 * runs the filter on an open database with a limit, findMcpElements does it for a domain through
 * State, and findMcpElement reads a single row by id. The database tests add rows to a seeded
 * website, so expected lists can mix seed ids such as home-header with inserted ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "mcp/project/element_model.hpp"
#include "project_fixture.hpp"
#include "server/state.hpp"

using namespace tandem;
using namespace tandem::testutil;

namespace {

// Rows for the filters, on top of the seed: empty and NULL columns, texts with LIKE wildcards and
// characters the data holds escaped, a tree across two pages and a parent loop.
constexpr const char* filterSql = R"(
INSERT INTO `pages` (`id`, `parentId`, `isFront`, `type`, `sortOrder`, `data`) VALUES ('about', NULL, 0, 0, 2, '{}');
INSERT INTO `elements` (`id`, `pageId`, `parentId`, `referenceTo`, `isBackground`, `class`, `rootBlockType`, `sortOrder`, `data`) VALUES
  ('f-empty-parent', 'home', '', '', 0, '', '', 9, '{"content":{"text":"50% off"}}'),
  ('f-500', 'home', 'home-body', NULL, 0, 'TextArea', NULL, 2, '{"content":{"text":"500 and a_b"}}'),
  ('f-axb', 'home', 'home-body', NULL, 0, 'TextArea', NULL, 3, '{"content":{"text":"axb hero"}}'),
  ('f-tom', 'home', 'home-body', NULL, 0, 'TextArea', NULL, 4, '{"content":{"text":"Tom \u0026 Jerry \u003cb\u003e \"q\" a\\b"}}'),
  ('f-bad', 'home', 'home-body', NULL, 0, 'TextArea', NULL, 5, 'not json'),
  ('f-both', 'home', 'home-body', NULL, 0, 'TextArea', NULL, 6, '{"x":1,"content":{"x":2,"y":3,"content":4}}'),
  ('f-box', 'home', 'home-body', NULL, 0, 'LayoutElement', NULL, 7, '{}'),
  ('f-box-child', 'about', 'f-box', NULL, 0, 'TextArea', NULL, 1, NULL),
  ('f-box-grandchild', '!common', 'f-box-child', NULL, 0, 'TextArea', NULL, 1, ''),
  ('f-loop-a', 'about', 'f-loop-b', NULL, 0, 'Loop', NULL, 1, '{}'),
  ('f-loop-b', 'about', 'f-loop-a', NULL, 0, 'Loop', NULL, 2, '{}');
)";

// Builds a website with the rows above and keeps its database open for direct queries. `db` is
// declared after `builder`, so it is closed before the builder is destroyed.
struct FilterDb {
  BuilderFixture builder;
  SqliteDb db;
  FilterDb() {
    std::string path = builder.addWebsite("example.com", true, filterSql);
    auto opened = SqliteDb::open(path);
    // The ASSERT macros of GoogleTest return from a void function and cannot be used in a
    // constructor, hence EXPECT.
    EXPECT_TRUE(opened);
    db = std::move(*opened);
  }
  // Takes the arguments as JSON text and runs them through parsing, filter and query with a limit
  // of 500. The ids come back in the order of the query, so callers check the order as well as the
  // selection.
  std::vector<std::string> ids(const std::string& arguments, bool withDescendants = false) {
    auto args = parseJson(arguments);
    EXPECT_TRUE(args) << arguments;
    auto filter = mcpElementFilterFrom(*args);
    EXPECT_TRUE(filter) << arguments << ": " << filter.error().text();
    // EXPECT does not leave the function, so without this return a failed filter would be
    // dereferenced below.
    if (!filter) return {};
    auto list = queryMcpElements(db, *filter, withDescendants, 500);
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> out;
    if (list)
      for (auto& e : list->elements) out.push_back(e.id);
    return out;
  }
};

using Ids = std::vector<std::string>;

TEST(McpElementModel, FilterArgumentErrors) {
  const std::string required =
      "at least one of the arguments 'id', 'pageId', 'parentId', 'referenceTo', 'class', 'rootBlockType', 'text' is required";
  // The cases also fix which error wins. A wrong type is reported before a NUL byte, and 'id' is
  // named even where a wrong 'pageId' comes first in the JSON. A NUL in 'id' alone is no error, as
  // the case with a NUL in both arguments complains only about 'text'.
  struct Case {
    const char* arguments;
    std::string message;
  } cases[] = {
      {"{}", required},
      {R"({"text":["",""],"fetchWithChildElements":true})", required},
      {R"({"id":[]})", "argument 'id' must be a string or an array of strings"},
      {R"({"id":3})", "argument 'id' must be a string or an array of strings"},
      {R"({"id":null})", "argument 'id' must be a string or an array of strings"},
      {R"({"pageId":1,"id":["a",2]})", "argument 'id' must be a string or an array of strings"},
      // A NUL would end the LIKE pattern early, so that one NUL matched every element.
      {R"({"text":"\u0000"})", "argument 'text' must not contain a NUL byte"},
      {R"({"text":["hero","a\u0000b"]})", "argument 'text' must not contain a NUL byte"},
      {R"({"id":"\u0000","text":"\u0000"})", "argument 'text' must not contain a NUL byte"},
      {R"({"id":3,"text":"\u0000"})", "argument 'id' must be a string or an array of strings"},
  };
  for (const auto& c : cases) {
    auto filter = mcpElementFilterFrom(*parseJson(c.arguments));
    ASSERT_FALSE(filter) << c.arguments;
    EXPECT_EQ(filter.error().text(), c.message) << c.arguments;
  }
  // Empty strings are dropped from 'text', which is why a list of nothing but empty texts counts
  // as no filter at all. For 'class' an empty string is a value to look for and is kept. A text of
  // one space and a letter is not trimmed.
  auto kept = mcpElementFilterFrom(*parseJson(R"({"text":["", " x"],"class":""})"));
  ASSERT_TRUE(kept);
  // The argument 'text' is filed under "data", the name of the column it searches.
  EXPECT_EQ((*kept)["data"], Ids{" x"});
  EXPECT_EQ((*kept)["class"], Ids{""});
}

TEST(McpElementModel, FiltersMatchTheRows) {
  FilterDb f;
  struct Case {
    const char* arguments;
    Ids expected;
  } cases[] = {
      {R"({"parentId":"","pageId":"home"})", {"home-header", "home-body", "home-footer", "f-empty-parent"}},
      {R"({"parentId":["","f-box"]})",
       {"common-menu", "f-box-child", "home-header", "home-body", "home-footer", "f-empty-parent"}},
      {R"({"class":""})", {"f-empty-parent"}},
      {R"({"rootBlockType":"","pageId":"home","parentId":""})", {"f-empty-parent"}},
      {R"({"referenceTo":["common-menu"]})", {"home-menu-bottom", "home-menu-top"}},
      {R"({"text":"50%"})", {"f-empty-parent"}},
      {R"({"text":"a_b"})", {"f-500"}},
      {R"({"text":["hero","500"]})", {"f-500", "f-axb"}},
      {R"({"text":"tom & jerry"})", {"f-tom"}},
      {R"({"text":"<b>"})", {"f-tom"}},
      {R"({"text":"\"q\" a\\b"})", {"f-tom"}},
      {R"({"id":"f-tom","class":"Picture"})", {}},
  };
  // An empty expected list is a real case: f-tom exists, but its class is not Picture.
  for (const auto& c : cases) EXPECT_EQ(f.ids(c.arguments), c.expected) << c.arguments;
}

TEST(McpElementModel, ValuesComparedWholeKeepTheirNulBytes) {
  // A builder can store ids and classes that hold a NUL; a filter compared whole finds them as
  // stored and nothing else.
  FilterDb f;
  // The length 3 is passed explicitly because a std::string made from the bare literal would stop
  // at the NUL.
  ASSERT_TRUE(f.db.exec("INSERT INTO `elements` (`id`, `pageId`, `parentId`, `referenceTo`, `isBackground`, `class`, "
                        "`rootBlockType`, `sortOrder`, `data`) VALUES (?, 'home', 'home-body', NULL, 0, ?, NULL, 9, '{}')",
                        {std::string("z\0z", 3), std::string("T\0x", 3)}));
  EXPECT_EQ(f.ids(R"({"id":"z\u0000z"})"), Ids{std::string("z\0z", 3)});
  EXPECT_EQ(f.ids(R"({"class":"T\u0000x"})"), Ids{std::string("z\0z", 3)});
  // Both values are beginnings of the stored id, so a comparison that stopped at the NUL would
  // find the row.
  EXPECT_EQ(f.ids(R"({"id":["z","z\u0000"]})"), Ids{});
}

TEST(McpElementModel, DescendantsAcrossPagesAndLoops) {
  FilterDb f;
  // Pages sort before sort orders in the result: "!common" comes before "about" and "about" before
  // "home", so the grandchild leads and the box is last.
  EXPECT_EQ(f.ids(R"({"id":"f-box"})", true), (Ids{"f-box-grandchild", "f-box-child", "f-box"}));
  // The child is both asked for and a descendant of the box, yet it is listed once.
  EXPECT_EQ(f.ids(R"({"id":["f-box","f-box-child"]})", true), (Ids{"f-box-grandchild", "f-box-child", "f-box"}));
  // The two rows are each other's parent. The walk has to remember what it has visited, or it
  // would not end.
  EXPECT_EQ(f.ids(R"({"id":"f-loop-a"})", true), (Ids{"f-loop-a", "f-loop-b"}));
}

TEST(McpElementModel, RowsAndProperties) {
  FilterDb f;
  McpLines lines;
  // The ids are asked for in another order than they are returned in, which is by page and then by
  // sort order.
  auto list = queryMcpElements(f.db, {{"id", {"f-bad", "f-both", "f-empty-parent", "f-box-child", "home-title"}}}, false, 500);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->elements.size(), 5u);
  std::vector<std::string> json;
  for (auto& e : list->elements) json.push_back(writeJson(mcpElementJson(e)));
  // `data` is NULL here, which gives empty properties and no log line.
  EXPECT_EQ(json[0], R"({"id":"f-box-child","pageId":"about","parentId":"f-box","referenceTo":null,"isBackground":0,"class":"TextArea","rootBlockType":null,"sortOrder":1,"properties":{}})");
  EXPECT_EQ(json[1], R"({"id":"home-title","pageId":"home","parentId":"home-body","referenceTo":null,"isBackground":0,"class":"TextElement","rootBlockType":null,"sortOrder":1,"properties":{"height":"auto","name":"Title","text":{"en":"Welcome"},"width":"100%","x":0,"y":0}})");
  EXPECT_EQ(json[2], R"({"id":"f-bad","pageId":"home","parentId":"home-body","referenceTo":null,"isBackground":0,"class":"TextArea","rootBlockType":null,"sortOrder":5,"properties":{}})");
  // Properties merge the top level of `data` with its "content" object. The top level wins, so x
  // is 1 and not 2, y comes from the content, and neither "content" key becomes a property.
  EXPECT_EQ(json[3], R"({"id":"f-both","pageId":"home","parentId":"home-body","referenceTo":null,"isBackground":0,"class":"TextArea","rootBlockType":null,"sortOrder":6,"properties":{"x":1,"y":3}})");
  // An empty string stays an empty string in the output, apart from the null of the rows above.
  EXPECT_EQ(json[4], R"({"id":"f-empty-parent","pageId":"home","parentId":"","referenceTo":"","isBackground":0,"class":"","rootBlockType":"","sortOrder":9,"properties":{"text":"50% off"}})");
  // Text that is not JSON is kept as a JSON string in the element, although its properties are
  // empty.
  EXPECT_EQ(*list->elements[2].data, Json("not json"));
  auto logged = lines.lines();
  // Only 'f-bad' is logged; the row with NULL data is not treated as a parse failure.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Failed parsing data of element 'f-bad': json decode element data failed: ")) << logged[0];

  auto one = findMcpElement(f.db, "f-tom");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->id, "f-tom");
  auto none = findMcpElement(f.db, "nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "element 'nope' not found");
}

TEST(McpElementModel, TruncatesPastTheLimit) {
  BuilderFixture builder;
  // Makes 501 rows, m0001 to m0501, one more than findMcpElements returns.
  std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 501) "
      "INSERT INTO `elements` (`id`, `pageId`, `parentId`, `class`, `sortOrder`, `data`) "
      "SELECT printf('m%04d', i), 'home', 'home-body', 'Many', i, '{}' FROM n;";
  std::string path = builder.addWebsite("example.com", true, sql);
  State state(builder.config());
  auto all = findMcpElements(state, "example.com", {{"class", {"Many"}}}, false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->elements.size(), 500u);
  EXPECT_TRUE(all->truncated);
  EXPECT_EQ(all->elements.back().id, "m0500");
  auto db = SqliteDb::open(path);
  // With exactly 500 rows left the list is as long as before, but nothing was cut, so `truncated`
  // must turn false. A test on the length alone could not tell the two apart.
  ASSERT_TRUE(db->exec("DELETE FROM `elements` WHERE `id`='m0501'"));
  auto exact = findMcpElements(state, "example.com", {{"class", {"Many"}}}, false);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->elements.size(), 500u);
  EXPECT_FALSE(exact->truncated);
  // The domain has no website, so the error comes from opening the project and not from the
  // filter.
  auto missing = findMcpElements(state, "nowhere.com", {{"class", {"Many"}}}, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "project database not found for domain 'nowhere.com'");
}

// The cast keeps the same characters but stores them as a BLOB, a type SQLite keeps apart from
// TEXT. The search has to find both, and it ignores case for both.
TEST(McpElementModel, TextIsFoundInDataStoredAsBytes) {
  BuilderFixture builder;
  std::string path = builder.addWebsite("example.com", true, R"(
INSERT INTO `elements` (`id`, `pageId`, `parentId`, `class`, `sortOrder`, `data`) VALUES
  ('t-blob', 'home', 'home-body', 'TextArea', 1, CAST('{"content":{"text":"Stored as Bytes"}}' AS BLOB)),
  ('t-text', 'home', 'home-body', 'TextArea', 2, '{"content":{"text":"stored as text"}}');
)");
  auto db = SqliteDb::open(path);
  ASSERT_TRUE(db);
  auto filter = mcpElementFilterFrom(*parseJson(R"({"text":"stored as"})"));
  ASSERT_TRUE(filter);
  auto found = queryMcpElements(*db, *filter, false, 500);
  ASSERT_TRUE(found) << found.error().text();
  std::vector<std::string> ids;
  for (const auto& e : found->elements) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t-blob", "t-text"}));
}

TEST(McpElementModel, ABrokenRowFailsTheQueryWhereverItLies) {
  BuilderFixture builder;
  std::string path = builder.addWebsite("example.com", true, R"(
INSERT INTO `elements` (`id`, `pageId`, `parentId`, `isBackground`, `class`, `sortOrder`, `data`) VALUES
  ('b-text-order', 'home', 'home-body', 0, 'Broken', 'x', '{}'),
  ('b-half', 'home', 'home-body', 1.5, 'Broken', 1, '{}'),
  ('b-two', 'home', 'home-body', 'no', NULL, NULL, '{}'),
  ('b-whole', 'home', 'home-body', 1.0, 'Whole', '7', '{}'),
  ('b-first', 'home', 'home-body', 0, 'Pair', 1, '{}'),
  ('b-second', 'home', 'home-body', 0, NULL, 2, 'not json');
)");
  auto db = SqliteDb::open(path);
  ASSERT_TRUE(db);
  // The integer columns refuse text that is no number and a fraction. 'b-two' has three bad
  // columns, isBackground, class and sortOrder, and the error names the one with the lowest index,
  // 4.
  const std::pair<std::string, std::string> cases[] = {
      {"b-text-order", R"(scan failed: sql: Scan error on column index 7, name "sortOrder": converting driver.Value type string ("x") to a int64: invalid syntax)"},
      {"b-half", R"(scan failed: sql: Scan error on column index 4, name "isBackground": converting driver.Value type float64 ("1.5") to a int64: invalid syntax)"},
      {"b-two", R"(scan failed: sql: Scan error on column index 4, name "isBackground": converting driver.Value type string ("no") to a int64: invalid syntax)"},
  };
  for (const auto& [id, want] : cases) {
    auto e = findMcpElement(*db, id);
    ASSERT_FALSE(e) << id;
    EXPECT_EQ(e.error().text(), want) << id;
  }
  // A float without a fraction and a text of digits do convert: 1.0 is read as 1 and '7' as 7.
  auto whole = findMcpElement(*db, "b-whole");
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->isBackground, 1);
  EXPECT_EQ(whole->sortOrder, 7);

  // The row past the limit is read too, so its fault is not hidden behind "truncated".
  auto cut = queryMcpElements(*db, {{"id", {"b-first", "b-second"}}}, false, 1);
  // The limit is 1, so b-first fills the list and b-second, whose class is NULL, is the row read
  // beyond it.
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(),
            R"(scan failed: sql: Scan error on column index 5, name "class": converting NULL to string is unsupported)");
}

}  // namespace
