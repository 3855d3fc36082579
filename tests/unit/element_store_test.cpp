/*
 * Checks how page elements are added, updated and removed in a project's SQLite database. The
 * database tests build a ProjectDb from fixtures, call the store with a JSON element and read the
 * row back through rowOf, comparing the stored data as exact text. An element belongs to a page;
 * shared ones live on page "!common", and a placement on an ordinary page stands for one of them.
 * What the tests pin down is the split between columns and data, the numbering of siblings and the
 * wording of errors, which follows Go. A parent that isn't stored yet has an error kind of its
 * own, needDelay, that names the parent.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "server/element_store.hpp"

using namespace tandem;
using tandem::testutil::TempDir;
namespace fs = std::filesystem;

namespace {


// A missing file is recorded as a failure but doesn't stop the test: the caller goes on with an
// empty text.
std::string fixture(const std::string& name) {
  auto text = readFile(std::string(TANDEM_SOURCE_DIR) + "/tests/fixtures/" + name);
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

// A project database made from the fixtures, with the seed unless `seed` is false.
struct ProjectDb {
  // Declared before db because members are destroyed in reverse order: the database goes first,
  // then the folder its file lies in.
  TempDir dir;
  SqliteDb db;
  // The order is fixed: the schema makes the tables that the seed fills, and prepareProjectDB then
  // works on the filled database. EXPECT is used throughout because the ASSERT macros contain a
  // return and don't compile in a constructor.
  explicit ProjectDb(bool seed = true) {
    auto opened = SqliteDb::open(dir.path + "/project.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(opened);
    db = std::move(*opened);
    EXPECT_TRUE(db.exec(fixture("schema.sql")));
    if (seed) {
      EXPECT_TRUE(db.exec(fixture("seed.sql")));
    }
    EXPECT_TRUE(prepareProjectDB(db));
    EXPECT_TRUE(db.exec("PRAGMA synchronous=OFF"));  // many commits in a row; nothing to lose here
  }
  // ASSERT leaves only this function. After a failed statement the calling test carries on, with
  // the failure recorded.
  void run(const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql; }
};

// One stored element as rowOf reads it. The optional members keep NULL apart from an empty string,
// and dataType holds SQLite's typeof of the data column, which tells a blob from a text with the
// same bytes.
struct Row {
  std::string pageId;
  std::optional<std::string> parentId;
  std::optional<std::string> referenceTo;
  int64_t isBackground = 0;
  std::string cls;
  std::optional<std::string> rootBlockType;
  int64_t sortOrder = 0;
  std::string data;
  std::string dataType;
};

// Returns nullopt when no row has the id and also when the query itself fails, so a test that
// expects a row to be gone can't tell the two apart. The page isn't part of the search: ids are
// unique across pages.
std::optional<Row> rowOf(SqliteDb& db, const std::string& id) {
  auto stmt = db.query(
      "SELECT `pageId`, `parentId`, `referenceTo`, `isBackground`, `class`, `rootBlockType`, "
      "`sortOrder`, `data`, typeof(`data`) FROM `elements` WHERE `id`=?",
      {id});
  if (!stmt) return std::nullopt;
  auto step = stmt->step();
  if (!step || !*step) return std::nullopt;
  // Filled by position: the column numbers follow the SELECT above and the values follow the
  // members of Row, so all three have to change together.
  return Row{stmt->columnText(0),        stmt->columnOptionalText(1), stmt->columnOptionalText(2),
             stmt->columnInt64(3),       stmt->columnText(4),         stmt->columnOptionalText(5),
             stmt->columnInt64(6),       stmt->columnText(7),         stmt->columnText(8)};
}

// Counts the rows of all pages, so comparing it before and after a call also catches rows written
// to the wrong page.
int64_t countRows(SqliteDb& db) {
  auto stmt = db.query("SELECT COUNT(*) FROM `elements`", {});
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->step());
  return stmt->columnInt64(0);
}

// Despite the name any valid JSON passes through, and AddRefusals relies on that to hand in an
// array. A text that doesn't parse is recorded as a failure and read as an empty object.
Json object(const std::string& text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(Json::object());
}

Req onPage(const std::string& pageId) {
  Req r;
  r.domain = "example.org";
  r.pageId = pageId;
  return r;
}

// A parent "box" on the home page whose children have sort orders 1, 2 and 5.
void plantBox(ProjectDb& p) {
  // The gap before 5 matters: a new last child must get 6, the highest order plus one, whereas
  // counting the children would give 4.
  p.run(
      "INSERT INTO elements VALUES ('box','home','home-body',NULL,0,'LayoutElement',NULL,2,'{}');"
      "INSERT INTO elements VALUES ('c1','home','box',NULL,0,'TextElement',NULL,1,'{}');"
      "INSERT INTO elements VALUES ('c2','home','box',NULL,0,'TextElement',NULL,2,'{}');"
      "INSERT INTO elements VALUES ('c5','home','box',NULL,0,'TextElement',NULL,5,'{}');");
}

}  // namespace

TEST(ElementStore, RootPropertiesAreExactNames) {
  const char* roots[] = {
      "parentId", "rootBlockType", "sortOrder", "x", "y", "width", "height", "individualShadow",
      "individualMargin", "minWidth", "maxWidth", "minHeight", "maxHeight", "useMinWidth",
      "useMaxWidth", "useMinHeight", "useMaxHeight", "flexGrow", "flexShrink", "anchor",
      "elemClassName", "animationEffect", "referenceId", "isAdminLocked", "zIndex",
      "startedAsCommon", "isCommon", "includePages", "commonalityBackup", "isLocked", "isFullWidth",
      "hiddenResp", "modes", "respBackup", "onclickJs", "name", "customLock", "groupPath",
      "srcCompositionId"};
  // Guards the list above: a forgotten comma would join two neighbouring literals into one name,
  // and the count would drop to 38.
  EXPECT_EQ(std::size(roots), 39u);
  for (const char* name : roots) EXPECT_TRUE(isElementsRootProperty(name)) << name;
  // Matching is by exact case, so "Name" and "X" are refused while "name" and "x" pass. The keys
  // "id" and "class" aren't root properties either, though both have a column.
  for (const char* name : {"Name", "X", "content", "color", "text", "", "children", "id", "class"})
    EXPECT_FALSE(isElementsRootProperty(name)) << name;
}

TEST(ElementStore, NeedDelayCarriesTheParent) {
  Error e = errorNeedDelay("p1");
  EXPECT_EQ(e.text(), "need delay for element ID 'p1'");
  EXPECT_TRUE(e.is(ErrorKind::needDelay));
  // The bare parent id travels beside the message, so a caller needn't cut it out of the text.
  EXPECT_EQ(e.detail(), "p1");
}

TEST(ElementStore, PrepareSetsThePragmas) {
  ProjectDb p;
  auto stmt = p.db.query("PRAGMA journal_mode", {});
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step());
  EXPECT_EQ(stmt->columnText(0), "delete");
}

TEST(ElementStore, AddStoresTheElementWithItsData) {
  ProjectDb p;
  // Mixes keys that have a column (id, class, parentId, rootBlockType), keys that only guide
  // placing (refId, after), keys that are dropped (such as includePages and isCommon) and real
  // data. Only content, name and x may reach the data column.
  Json el = object(R"({"id":"t1","class":"TextElement","parentId":"home-title","x":10,
      "name":"<b>&","refId":"","after":true,"rootBlockType":"","sortOrder":7,"referenceTo":"zz",
      "includePages":[1],"startedAsCommon":true,"isCommon":true,"isCommonInherited":false,
      "commonalityBackup":{},"content":{"text":"hi"}})");
  auto id = addElementToDB(onPage("home"), p.db, el);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "t1");
  auto row = rowOf(p.db, "t1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->pageId, "home");
  EXPECT_EQ(row->parentId, "home-title");
  // The "zz" given in the element isn't taken over; the column stays NULL.
  EXPECT_EQ(row->referenceTo, std::nullopt);
  EXPECT_EQ(row->cls, "TextElement");
  EXPECT_EQ(row->rootBlockType, "");  // a string, even an empty one, is kept
  EXPECT_EQ(row->sortOrder, 1);       // a number from JSON text never counts as a sort order
  EXPECT_EQ(row->dataType, "blob");
  EXPECT_EQ(row->data, R"({"content":{"text":"hi"},"name":"\u003cb\u003e\u0026","x":10})");
  // The keys that are no data were taken out of the caller's object.
  EXPECT_EQ(writeJson(el), row->data);
}

TEST(ElementStore, AddPicksTheSortOrder) {
  struct Case {
    std::string name;
    Json element;  // under "box" unless it says otherwise
    int64_t want;
    std::map<std::string, int64_t> siblings;  // afterwards
  };
  auto el = [](const std::string& extra) {
    return object(R"({"id":"n","class":"TextElement","parentId":"box")" + extra + "}");
  };
  Json ownInt = el("");
  // Assigning a C++ int stores an integer in the object, unlike a number parsed from text, which
  // isn't accepted as a sort order.
  ownInt["sortOrder"] = 4;  // as our own code sets it
  Json ownIntEmptyParent = object(R"({"id":"n","class":"TextElement","parentId":"c1"})");
  ownIntEmptyParent["sortOrder"] = 4;
  Json ownIntWithLostRef = object(R"({"id":"n","class":"TextElement","parentId":"c1","refId":"gone"})");
  ownIntWithLostRef["sortOrder"] = 4;
  Json ownFloat = object(R"({"id":"n","class":"TextElement","parentId":"c1","sortOrder":4})");
  // Children of box start at 1, 2 and 5. Placed after c2, the new row takes 3 and c5 moves to 6;
  // placed before c2, it takes 2, and c2 and c5 move to 3 and 6. An unusable refId means the end,
  // 5 + 1 = 6, and moves nobody. An integer set by code counts only when there are no siblings and
  // no refId was given: 4 gives 5. In the other cases without siblings the new row gets 1.
  const Case cases[] = {
      {"last", el(""), 6, {{"c1", 1}, {"c2", 2}, {"c5", 5}}},
      {"after ref", el(R"(,"refId":"c2","after":true)"), 3, {{"c1", 1}, {"c2", 2}, {"c5", 6}}},
      {"before ref", el(R"(,"refId":"c2")"), 2, {{"c1", 1}, {"c2", 3}, {"c5", 6}}},
      {"ref not on the page", el(R"(,"refId":"common-menu-link","after":true)"), 6,
       {{"c1", 1}, {"c2", 2}, {"c5", 5}}},
      {"after not a bool", el(R"(,"refId":"c2","after":"yes")"), 2, {{"c2", 3}, {"c5", 6}}},
      {"integer sort order ignored among siblings", ownInt, 6, {{"c5", 5}}},
      {"no siblings", object(R"({"id":"n","class":"TextElement","parentId":"c1"})"), 1, {}},
      {"no siblings, own integer", ownIntEmptyParent, 5, {}},
      {"no siblings, own integer after a lost ref", ownIntWithLostRef, 1, {}},
      {"no siblings, number from text", ownFloat, 1, {}},
  };
  for (const auto& c : cases) {
    ProjectDb p;
    plantBox(p);
    // A copy is needed because the add takes keys out of the object it is given, and the cases are
    // const.
    Json element = c.element;
    auto id = addElementToDB(onPage("home"), p.db, element);
    ASSERT_TRUE(id) << c.name << ": " << id.error().text();
    auto row = rowOf(p.db, "n");
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->sortOrder, c.want) << c.name;
    for (const auto& [sibling, order] : c.siblings) EXPECT_EQ(rowOf(p.db, sibling)->sortOrder, order) << c.name << " " << sibling;
  }
}

TEST(ElementStore, AddWithoutStoredParentNeedsDelay) {
  ProjectDb p;
  int64_t before = countRows(p.db);
  const std::string cases[] = {
      R"({"id":"n","class":"TextElement","parentId":"missing"})",
      R"({"id":"n","class":"TextElement","parentId":"home-title"})",  // on another page
      R"({"id":"n","class":"TextElement"})",                           // no parent: ""
  };
  const std::string want[] = {"missing", "home-title", ""};
  for (size_t i = 0; i < std::size(cases); ++i) {
    Json el = object(cases[i]);
    // The second case is asked on page "other": home-title is stored, but not there, so it counts
    // as a missing parent.
    auto id = addElementToDB(onPage(i == 1 ? "other" : "home"), p.db, el);
    ASSERT_FALSE(id) << cases[i];
    ASSERT_TRUE(id.error().is(ErrorKind::needDelay)) << id.error().text();
    EXPECT_EQ(id.error().detail(), want[i]);
    EXPECT_EQ(id.error().text(), "need delay for element ID '" + want[i] + "'");
  }
  // An add that has to wait for its parent leaves no row behind, so it can be repeated later.
  EXPECT_EQ(countRows(p.db), before);
}

TEST(ElementStore, AddUnderAPlacementGoesToTheSharedElement) {
  ProjectDb p;
  // The parent named here is only a placement. The new row must go under the shared element it
  // stands for, common-menu on "!common", and not under the placement on home.
  Json el = object(R"({"id":"n","class":"TextElement","parentId":"home-menu-top"})");
  ASSERT_TRUE(addElementToDB(onPage("home"), p.db, el));
  auto row = rowOf(p.db, "n");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->pageId, "!common");
  EXPECT_EQ(row->parentId, "common-menu");
  EXPECT_EQ(row->sortOrder, 2);  // after common-menu-link

  // A placement whose shared element is gone: the fallback read fails.
  p.run("DELETE FROM elements WHERE id='common-menu'");
  // The placement itself is still stored, so its parent isn't simply missing: the add gets as far
  // as looking up the shared element, and the error differs from needDelay.
  Json again = object(R"({"id":"m","class":"TextElement","parentId":"home-menu-top"})");
  auto id = addElementToDB(onPage("home"), p.db, again);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "select parent page Id fallback failed: sql: no rows in result set");
}

TEST(ElementStore, AddOfAStoredIdTakesTheNewValues) {
  ProjectDb p;
  // Planted so that the checks below can tell a reset from a value that was never set: the element
  // doesn't mention either column, yet both must go back to their defaults.
  p.run("UPDATE elements SET isBackground=1, referenceTo='x' WHERE id='common-menu-link'");
  Json el = object(R"({"id":"common-menu-link","class":"ImageElement","parentId":"home-body",
      "rootBlockType":"body","content":{"src":"a.png"}})");
  ASSERT_TRUE(addElementToDB(onPage("home"), p.db, el));
  auto row = rowOf(p.db, "common-menu-link");
  ASSERT_TRUE(row);
  // Taking over a stored id also moves the row, here from "!common" to the page of the request.
  EXPECT_EQ(row->pageId, "home");
  EXPECT_EQ(row->parentId, "home-body");
  EXPECT_EQ(row->referenceTo, std::nullopt);
  EXPECT_EQ(row->isBackground, 0);
  EXPECT_EQ(row->cls, "ImageElement");
  EXPECT_EQ(row->rootBlockType, "body");
  EXPECT_EQ(row->sortOrder, 2);
  EXPECT_EQ(row->data, R"({"content":{"src":"a.png"}})");
}

TEST(ElementStore, AddLayoutElementWithChildren) {
  ProjectDb p;
  Json el = object(R"({"id":"lay","class":"LayoutElement","parentId":"home-body","content":{
      "childrenLayout":"vertical","children":[
        {"id":"k1","class":"TextElement","parentId":"lay"},
        {"id":"k2","class":"LayoutElement","parentId":"lay","content":{"children":[
          {"id":"g1","class":"TextElement","parentId":"k2"}]}},
        {"id":"k3","class":"TextElement","parentId":"lay"}]}})");
  int64_t before = countRows(p.db);
  auto id = addElementToDB(onPage("home"), p.db, el);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "lay");
  // The five are lay, k1, k2, g1 and k3; a child of a child becomes a row of its own as well.
  EXPECT_EQ(countRows(p.db), before + 5);
  // The children have left the data, since they are rows now, while the other keys of content
  // stay. In k2, which has no other key, content remains as an empty object.
  EXPECT_EQ(rowOf(p.db, "lay")->data, R"({"content":{"childrenLayout":"vertical"}})");
  EXPECT_EQ(rowOf(p.db, "k1")->sortOrder, 1);
  EXPECT_EQ(rowOf(p.db, "k2")->sortOrder, 2);
  EXPECT_EQ(rowOf(p.db, "k3")->sortOrder, 3);
  EXPECT_EQ(rowOf(p.db, "g1")->parentId, "k2");
  EXPECT_EQ(rowOf(p.db, "k2")->data, R"({"content":{}})");

  // "children" of another class is data like any other.
  Json text = object(R"({"id":"t","class":"TextElement","parentId":"home-body","content":{"children":[1]}})");
  ASSERT_TRUE(addElementToDB(onPage("home"), p.db, text));
  EXPECT_EQ(rowOf(p.db, "t")->data, R"({"content":{"children":[1]}})");
}

TEST(ElementStore, ATreesChildrenArePlacedAsEachWereAddedAlone) {
  ProjectDb p;
  plantBox(p);
  // Plain children, one placed before the first (the others shift), one whose id is stored
  // already (its row takes the new place), then more plain ones.
  Json lay = object(R"({"id":"lay","class":"LayoutElement","parentId":"home-body","content":{"children":[
      {"id":"a1","class":"TextElement","parentId":"lay"},
      {"id":"a2","class":"TextElement","parentId":"lay"},
      {"id":"a3","class":"TextElement","parentId":"lay","refId":"a1"},
      {"id":"a4","class":"TextElement","parentId":"lay"},
      {"id":"a5","class":"TextElement","parentId":"lay"},
      {"id":"a1","class":"TextElement","parentId":"lay"},
      {"id":"a6","class":"TextElement","parentId":"lay"}]}})");
  ASSERT_TRUE(addElementToDB(onPage("home"), p.db, lay));
  // Traced: a1 and a2 get 1 and 2. Then a3 takes 1, moving a1 to 2 and a2 to 3, and a4 and a5 get
  // 4 and 5. The second a1 goes to the end with 6 and a6 gets 7. Nobody closes the gap a1 leaves
  // at 2.
  const std::map<std::string, int64_t> want = {{"a3", 1}, {"a2", 3}, {"a4", 4}, {"a5", 5}, {"a1", 6}, {"a6", 7}};
  for (const auto& [id, order] : want) EXPECT_EQ(rowOf(p.db, id)->sortOrder, order) << id;

  // A sibling whose sort order is no integer makes MAX read as 0 every time, as before.
  ASSERT_TRUE(p.db.exec("UPDATE `elements` SET `sortOrder`='x' WHERE `id`='c5'"));
  Json more = object(R"({"id":"lay2","class":"LayoutElement","parentId":"home-body","content":{"children":[
      {"id":"b1","class":"TextElement","parentId":"box"},
      {"id":"b2","class":"TextElement","parentId":"box"}]}})");
  ASSERT_TRUE(addElementToDB(onPage("home"), p.db, more));
  // SQLite orders texts above integers, so 'x' remains the maximum even after b1 is stored. Read
  // as 0 it gives 0 + 1 for both children; a counter kept in memory and merely raised by one would
  // give b2 a 2.
  EXPECT_EQ(rowOf(p.db, "b1")->sortOrder, 1);
  EXPECT_EQ(rowOf(p.db, "b2")->sortOrder, 1);

  // A table that keeps sort orders as texts: MAX compares them as texts ("9" after "10").
  ProjectDb t(false);
  // Declaring sortOrder as TEXT makes SQLite store the numbers it is given as texts.
  t.run("DROP TABLE `elements`; CREATE TABLE `elements` (`id` TEXT PRIMARY KEY NOT NULL, `pageId` TEXT, "
        "`parentId` TEXT, `referenceTo` TEXT, `isBackground` INTEGER DEFAULT 0, `class` TEXT, `rootBlockType` TEXT, "
        "`sortOrder` TEXT, `data` BLOB);"
        "INSERT INTO `elements` VALUES ('home-body','home',NULL,NULL,0,'LayoutElement','body',1,'{}');");
  Json eleven = object(R"({"id":"lay","class":"LayoutElement","parentId":"home-body","content":{"children":[]}})");
  for (int i = 1; i <= 11; ++i)
    eleven["content"]["children"].push_back({{"id", "k" + std::to_string(i)}, {"class", "TextElement"}, {"parentId", "lay"}});
  ASSERT_TRUE(addElementToDB(onPage("home"), t.db, eleven));
  // k1 to k9 get 1 to 9 and k10 gets 10. As texts "9" is still above "10", so the maximum stays 9
  // and k11 gets 10 once more.
  for (int i = 1; i <= 11; ++i) EXPECT_EQ(rowOf(t.db, "k" + std::to_string(i))->sortOrder, std::min(i, 10)) << i;
}

TEST(ElementStore, AddRefusals) {
  struct Case {
    std::string element;
    std::string want;
  };
  // A class or id that is absent or empty counts as not found, and so does a class of the wrong
  // type. Child errors give the index from 0 and the Go name of the type. The prefix "add element
  // failed" appears once even when the bad child lies two levels down, and needDelay comes through
  // from a child with no prefix, so its kind and detail stay usable.
  const Case cases[] = {
      {R"({"id":"n","parentId":"home-body"})", "field 'class' not found"},
      {R"({"id":"n","class":"","parentId":"home-body"})", "field 'class' not found"},
      {R"({"id":"n","class":5,"parentId":"home-body"})", "field 'class' not found"},
      {R"({"class":"TextElement","parentId":"home-body"})", "field 'id' not found"},
      {R"({"id":"","class":"TextElement","parentId":"home-body"})", "field 'id' not found"},
      {R"([1,2])", "field 'class' not found"},
      {R"({"id":"lay","class":"LayoutElement","parentId":"home-body","content":{"children":[
          {"id":"k1","class":"TextElement","parentId":"lay"},"oops"]}})",
       "add element failed: non-valid type string for child at index 1"},
      {R"({"id":"lay","class":"LayoutElement","parentId":"home-body","content":{"children":[
          {"id":"k1","class":"LayoutElement","parentId":"lay","content":{"children":[null]}}]}})",
       "add element failed: non-valid type <nil> for child at index 0"},
      {R"({"id":"lay","class":"LayoutElement","parentId":"home-body","content":{"children":[
          {"id":"k1","class":"TextElement","parentId":"elsewhere"}]}})",
       "need delay for element ID 'elsewhere'"},
  };
  for (const auto& c : cases) {
    ProjectDb p;
    Json el = object(c.element);
    auto id = addElementToDB(onPage("home"), p.db, el);
    ASSERT_FALSE(id) << c.element;
    EXPECT_EQ(id.error().text(), c.want);
  }
  // The rows written before a failing child stay.
  ProjectDb p;
  // Index 6 is the layout whose second child is a string; a case inserted before it would shift
  // this index.
  Json el = object(cases[6].element);
  ASSERT_FALSE(addElementToDB(onPage("home"), p.db, el));
  // The add isn't undone as a whole: the layout and the child before the bad one are already
  // written. A caller that wants all or nothing has to see to that itself.
  EXPECT_TRUE(rowOf(p.db, "lay"));
  EXPECT_TRUE(rowOf(p.db, "k1"));
}

TEST(ElementStore, DeepTreeDoesNotExhaustTheStack) {
  ProjectDb p;
  // Deep enough that one nested call for each level, with its database work, could run out of
  // stack.
  constexpr int depth = 3000;
  Json root = Json::object();
  // Points at the innermost object. Each round fills it, hangs one empty child below it and steps
  // into that child. The pointer stays valid because an array isn't touched again once it has been
  // entered.
  Json* at = &root;
  std::string parent = "home-body";
  for (int i = 0; i < depth; ++i) {
    std::string id = "d" + std::to_string(i);
    (*at)["id"] = id;
    (*at)["class"] = "LayoutElement";
    (*at)["parentId"] = parent;
    (*at)["content"]["children"] = Json::array({Json::object()});
    at = &(*at)["content"]["children"][0];
    parent = id;
  }
  *at = Json::object({{"id", "leaf"}, {"class", "TextElement"}, {"parentId", parent}});
  ASSERT_TRUE(addElementToDB(onPage("home"), p.db, root));
  // The layouts are d0 to d2999, so this row exists under the right parent only if the walk
  // reached the bottom.
  EXPECT_EQ(rowOf(p.db, "leaf")->parentId, "d2999");
}

TEST(ElementStore, UpdateMergesRootAndContent) {
  struct Case {
    std::string name;
    std::string stored;  // planted data of "u"
    std::string props;
    std::string want;
  };
  // Names that are root properties, such as x, y and width, go to the top level; others, such as
  // color and text, go into content. A null is stored and doesn't remove the key. Content that
  // isn't an object is replaced only when a property has to go into it, so 7 survives an update of
  // y alone. Stored data of JSON null is treated as an empty object.
  const Case cases[] = {
      {"root and content", R"({"content":{"text":"a"},"x":1})", R"({"x":5,"color":"red"})",
       R"({"content":{"color":"red","text":"a"},"x":5})"},
      {"null stored as null", R"({"content":{"text":"a"}})", R"({"text":null,"width":null})",
       R"({"content":{"text":null},"width":null})"},
      {"content not an object", R"({"content":7})", R"({"color":"red"})",
       R"({"content":{"color":"red"}})"},
      {"content left alone without content properties", R"({"content":7})", R"({"y":2})",
       R"({"content":7,"y":2})"},
      {"null data reads as empty", "null", R"({"color":"red"})", R"({"content":{"color":"red"}})"},
  };
  for (const auto& c : cases) {
    ProjectDb p;
    ASSERT_TRUE(p.db.exec("INSERT INTO elements VALUES ('u','home','home-body',NULL,0,'TextElement',NULL,9,?)",
                          {c.stored}));
    auto r = updateElementPropertiesInDB("u", "home", p.db, object(c.props));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    auto row = rowOf(p.db, "u");
    EXPECT_EQ(row->data, c.want) << c.name;
    EXPECT_EQ(row->dataType, "blob") << c.name;
  }
}

TEST(ElementStore, UpdateOfASharedElementThroughAPage) {
  ProjectDb p;
  // The request names page home although the row lives on "!common": shared elements can be
  // changed from an ordinary page. Since "name" is a root property it lands beside width and
  // height, and the rest of the data is kept.
  ASSERT_TRUE(updateElementPropertiesInDB("common-menu", "home", p.db, object(R"({"name":"Nav"})")));
  EXPECT_EQ(rowOf(p.db, "common-menu")->data,
            R"({"content":{"childrenLayout":"horizontal"},"height":"auto","name":"Nav","width":"100%","x":0,"y":0})");
}

TEST(ElementStore, UpdateFailures) {
  struct Case {
    std::string name;
    std::string plant;  // SQL run first
    std::string want;
  };
  // The prefix tells whether reading the row or decoding its data failed. A row on another
  // ordinary page counts as not found, unlike a shared one. SQL NULL is read as an empty text and
  // fails, whereas the JSON text null is accepted by the merge.
  const Case cases[] = {
      {"missing", "", "selecting data failed: sql: no rows in result set"},
      {"on another page", "UPDATE elements SET pageId='other' WHERE id='home-title'",
       "selecting data failed: sql: no rows in result set"},
      {"NULL data", "UPDATE elements SET data=NULL WHERE id='home-title'",
       "json decode data failed: unexpected end of JSON input"},
      {"array data", "UPDATE elements SET data='[1]' WHERE id='home-title'",
       "json decode data failed: json: cannot unmarshal array into Go value of type "
       "map[string]interface {}"},
      {"broken data", "UPDATE elements SET data='{\"a\":' WHERE id='home-title'",
       "json decode data failed: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    ProjectDb p;
    if (!c.plant.empty()) p.run(c.plant);
    // Only the case named "missing" uses an id without a row; the others spoil home-title first
    // and then update it.
    auto r = updateElementPropertiesInDB(c.name == "missing" ? "nope" : "home-title", "home", p.db,
                                         object(R"({"x":1})"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

TEST(ElementStore, RemoveCountsTheRows) {
  struct Case {
    std::string name;
    std::string id;
    bool fromAllPages;
    int64_t count;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  };
  // Removing a row leaves its children stored: home-title outlives home-body, and common-menu-link
  // outlives common-menu. A placement removed from all pages counts 3, two placements and the
  // shared element itself. For an element that is no placement the flag makes no difference.
  const Case cases[] = {
      {"one row, children stay", "home-body", false, 1, {"home-body"}, {"home-title"}},
      {"placement alone", "home-menu-top", false, 1, {"home-menu-top"}, {"home-menu-bottom", "common-menu"}},
      {"placement from all pages", "home-menu-top", true, 3,
       {"home-menu-top", "home-menu-bottom", "common-menu"}, {"common-menu-link"}},
      {"no placement, from all pages", "home-title", true, 1, {"home-title"}, {"home-body"}},
      {"shared element through a page", "common-menu-link", false, 1, {"common-menu-link"}, {}},
      {"nothing there", "nope", false, 0, {}, {"home-body"}},
  };
  for (const auto& c : cases) {
    ProjectDb p;
    auto r = removeElementFromDB(p.db, c.id, "home", c.fromAllPages);
    ASSERT_FALSE(r.error) << c.name << ": " << r.error->text();
    EXPECT_EQ(r.count, c.count) << c.name;
    for (const auto& id : c.gone) EXPECT_FALSE(rowOf(p.db, id)) << c.name << " " << id;
    for (const auto& id : c.kept) EXPECT_TRUE(rowOf(p.db, id)) << c.name << " " << id;
  }
  ProjectDb p;
  // With the flag set the row has to be read first to learn what it stands for, so an unknown id
  // is an error. Without it, the same id simply counts 0, as in the "nothing there" case.
  auto r = removeElementFromDB(p.db, "nope", "home", true);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "delete failed: select by Id failed: sql: no rows in result set");
  EXPECT_EQ(r.count, 0);
}
