/*
 * Checks creating, updating and removing website elements at three levels: the refusal rules
 * alone, the parsing of arguments, and whole calls against a seeded website. A typical case goes
 * from JSON text through an argument parser into a write call, and is then judged by the exact
 * error text, the stored rows and the packets that were captured. Tests build a new website where
 * they need one, so they do not depend on each other. Inside a test the cases share that website,
 * so where writes succeed their order matters. Refused writes are checked by comparing the
 * elements table before and after and by expecting no packet.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "mcp/project/element_refusals.hpp"
#include "mcp/project/element_writes.hpp"
#include "project_fixture.hpp"
#include "server/website_writers.hpp"
#include "server/state.hpp"

using namespace tandem;
using namespace tandem::testutil;

namespace {

constexpr const char* domain = "example.com";
constexpr const char* stored = "a0000000000000000000000000000001";

// On top of the seed: a second page with its body, plain elements, a container with a child, a
// second shared root and an element under the shared menu.
constexpr const char* writesSql = R"(
INSERT INTO `pages` (`id`, `parentId`, `isFront`, `type`, `sortOrder`, `data`) VALUES ('about', NULL, 0, 0, 2, '{}');
INSERT INTO `elements` (`id`, `pageId`, `parentId`, `referenceTo`, `isBackground`, `class`, `rootBlockType`, `sortOrder`, `data`) VALUES
  ('about-body', 'about', NULL, NULL, 0, 'LayoutElement', 'body', 1, '{}'),
  ('about-text', 'about', 'about-body', NULL, 0, 'TextArea', NULL, 1, '{}'),
  ('plain', 'home', 'home-body', NULL, 0, 'TextArea', NULL, 2, '{"content":{"text":"old"},"width":"50%"}'),
  ('box', 'home', 'home-body', NULL, 0, 'LayoutElement', NULL, 3, '{"content":{}}'),
  ('box-kid', 'home', 'box', NULL, 0, 'TextArea', NULL, 1, '{}'),
  ('common-other', '!common', NULL, NULL, 0, 'LayoutElement', NULL, 2, '{}'),
  ('a0000000000000000000000000000001', 'home', 'home-body', NULL, 0, 'TextArea', NULL, 4, '{}');
)";

// The extra rows are handed to addWebsite, so they are in the database before the state is built.
// Members are built in the order they are declared: the path needs the builder, the state needs
// its config, and the packet capture needs the state.
struct Site {
  BuilderFixture builder;
  std::string path;
  State state;
  PacketCapture packets;
  Site() : path(builder.addWebsite(domain, true, writesSql)), state(builder.config()), packets(state) {}
  // Each call opens a new connection that the caller owns. Checks therefore read what was
  // committed to the database rather than anything the writer under test holds in its own
  // connection.
  SqliteDb db() {
    auto opened = SqliteDb::open(path);
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }
  // The whole elements table, to see that a refused or failed write left it as it was.
  std::string snapshot() {
    // Rows are sorted by id and columns are listed by name, so two snapshots are equal exactly
    // when the text of these nine columns is, whatever order the rows were written in.
    SqliteDb d = db();
    auto stmt = d.query("SELECT `id`, `pageId`, `parentId`, `referenceTo`, `isBackground`, `class`, `rootBlockType`, "
                        "`sortOrder`, `data` FROM `elements` ORDER BY `id`",
                        std::vector<SqlValue>{});
    // One line for each row: columns 0 to 7 end in "|" and column 8, the data, ends in a newline.
    // If a snapshot comparison fails, the printed difference points at the row.
    std::string out;
    while (*stmt->step())
      for (int i = 0; i < 9; ++i) out += stmt->columnText(i) + (i == 8 ? "\n" : "|");
    return out;
  }
};

// Text that does not parse fails the test but gives back an empty Json instead of dereferencing an
// error, so the remaining cases of a table still run.
Json parsed(const std::string& text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(Json());
}

// Kept as a std::string so that a case can put a prefix before it, as the one for a text with
// several languages does with `language "de": `.
const std::string textAreaRule =
    "a TextArea is one heading or one paragraph (wb-stl-heading2, wb-stl-heading3 or wb-stl-normal). A photo is a "
    "Picture, several photos are a Gallery, a button is a Button, and cards in a row are a LayoutElement with those "
    "elements inside it. Do not put a gallery, pictures or a flex and grid into the text of one TextArea";

// These rules look at the element's JSON alone, so no website is needed. The table has inputs on
// both sides of each rule: `images` that is not a list is refused for a Gallery but passes for a
// Picture, and an `<h2>` followed by `<header>` passes because `<header>` does not count as a
// second heading.
TEST(McpElementWrites, ContentRules) {
  struct Case {
    const char* element;
    std::string message;  // "" passes
  } cases[] = {
      {R"({"class":"Gallery","content":{"images":["gallery/a.jpg",{"file":"gallery/b.jpg","id":"b"}]}})", ""},
      {R"({"class":"Gallery","content":{"images":[]}})", ""},
      {R"({"class":"Gallery","content":{"images":"gallery/a.jpg"}})",
       "'images' of a Gallery is a list of pictures, and a picture is {\"file\": \"gallery/name.jpg\"} (an optional "
       "\"id\" tells the pictures apart) or the path on its own. The title and the description of a picture are "
       "metadata of its file in the media library, not fields of the picture"},
      {R"({"class":"Gallery","properties":{"images":[{"src":"gallery/\"x\".jpg"}]}})",
       "picture 1 of the Gallery names the file with \"src\". The field is \"file\", so write {\"file\": "
       "\"gallery/\\\"x\\\".jpg\"}. A picture has only \"id\" and \"file\". Title, description, link and address are not "
       "fields of the picture"},
      {R"({"class":"Gallery","content":{"images":[{"file":"a.jpg","title":"T"}]}})",
       "picture 1 of the Gallery has \"title\", and a picture has only \"id\" and \"file\". \"file\" is the path in the "
       "media library, for example \"gallery/margherita.jpg\""},
      {R"({"class":"Gallery","content":{"images":[{"file":"a.jpg","id":3}]}})",
       "picture 1 of the Gallery has an \"id\" that is not text"},
      {R"({"class":"Gallery","content":{"images":[{"file":"a.jpg","id":" "}]}})",
       "picture 1 of the Gallery has an \"id\" that is not text"},
      {R"({"class":"Gallery","content":{"images":["a.jpg",null]}})",
       "picture 2 of the Gallery must be a path or {\"file\": \"gallery/name.jpg\"}"},
      {R"({"class":"Gallery","content":{"images":[" "]}})",
       "picture 1 of the Gallery is an empty path. A picture is {\"file\": \"gallery/name.jpg\"}"},
      {R"({"class":"Gallery","content":{"images":[{"id":"x"}]}})",
       "picture 1 of the Gallery has no \"file\". A picture is {\"file\": \"gallery/name.jpg\"}, and it has only \"id\" "
       "and \"file\""},
      {R"({"class":"LayoutElement","content":{"children":[{"class":"Box"},{"class":"Gallery","content":{"images":5}}]}})",
       "'images' of a Gallery is a list of pictures, and a picture is {\"file\": \"gallery/name.jpg\"} (an optional "
       "\"id\" tells the pictures apart) or the path on its own. The title and the description of a picture are "
       "metadata of its file in the media library, not fields of the picture"},
      {R"({"class":"Picture","content":{"images":5}})", ""},
      {R"({"class":"TextArea","content":{"text":"<h2>One</h2><p>a</p><p>b</p>"}})", ""},
      {R"({"class":"TextArea","content":{"text":"<h2>One</h2><h3>Two</h3>"}})", textAreaRule},
      {R"({"class":"TextArea","content":{"text":"<H1>One</H1><h2>Two</h2>"}})", textAreaRule},
      {R"({"class":"TextArea","content":{"text":"<DIV>x</DIV>"}})", textAreaRule},
      {R"({"class":"TextArea","content":{"text":"<img src=x>"}})", textAreaRule},
      {R"({"class":"TextArea","content":{"text":"<p style=\"display : flex\">x</p>"}})", textAreaRule},
      {R"({"class":"TextArea","content":{"text":"<p style=\"display:\tflex\">x</p>"}})", ""},
      {R"({"class":"TextArea","content":{"text":"<h2>a</h2><header>b</header>"}})", ""},
      {R"({"class":"TextArea","content":{"text":{"en":"ok","de":"<table></table>","fr":3}}})",
       "language \"de\": " + textAreaRule},
      {R"({"class":"LayoutElement","content":{"backgroundElement":{"class":"TextArea","content":{"text":"<section>"}}}})",
       textAreaRule},
  };
  // Pictures are counted from 1, so the null after "a.jpg" is reported as picture 2. Nested
  // elements are checked too: a Gallery among the `children` of a LayoutElement and a TextArea
  // given as its `backgroundElement` get the same messages as they would at the top.
  for (const auto& c : cases) {
    Json e = parsed(c.element);
    auto gallery = mcpRefuseGalleryPictures(e);
    auto text = mcpRefuseCustomSection(e);
    // The gallery rule has the first word, and "" means that both rules passed. An element that
    // broke both would show only the gallery message.
    std::string got = !gallery ? gallery.error().text() : !text ? text.error().text() : "";
    EXPECT_EQ(got, c.message) << c.element;
  }
}

// Asks the rule directly and deletes nothing, so the cases cannot affect each other. "common-menu"
// is refused with either value of `fromAllPages`, because "home-menu-top" references it in both
// cases, while the reference itself may be removed.
TEST(McpElementWrites, RemovalRules) {
  Site site;
  SqliteDb db = site.db();
  struct Case {
    const char* id;
    const char* page;
    bool fromAllPages;
    std::string message;
  } cases[] = {
      {"home-body", "home", false,
       "element 'home-body' is the body root block of page 'home': the root elements of a page are created with the "
       "page and cannot be removed"},
      {"common-menu", "home", false,
       "element 'common-menu' is a root element of the elements shared by every page ('!common') and element "
       "'home-menu-top' still references it: an element that is referenced cannot be removed"},
      {"common-menu", "home", true,
       "element 'common-menu' is a root element of the elements shared by every page ('!common') and element "
       "'home-menu-top' still references it: an element that is referenced cannot be removed"},
      {"home-menu-top", "home", true, ""},
      {"home-menu-top", "home", false, ""},
      {"common-other", "about", false, ""},
      {"nothing", "home", false, ""},
  };
  // An id that is not stored passes this rule. It is removeMcpElement that reports such an element
  // as not found, as DeleteSendsRemove shows with "ghost".
  for (const auto& c : cases) {
    auto refused = mcpElementRemovalRefusal(db, c.id, c.page, c.fromAllPages);
    EXPECT_EQ(refused ? "" : refused.error().text(), c.message) << c.id;
  }
}

// Every case here must be refused, so one website serves the whole table and each case meets the
// seeded rows. Some refusals come from what is left out: moving "plain" to "about" without a new
// parent keeps "home-body" as its parent, and that parent is on another page.
TEST(McpElementWrites, UpdateRules) {
  Site site;
  // Taken before the first case, because one comparison after the loop stands for all the refused
  // updates.
  std::string before = site.snapshot();
  struct Case {
    const char* update;  // the arguments of elements.update
    std::string message;
  } cases[] = {
      {R"({"id":"plain","referenceTo":"common-menu"})",
       "element 'common-menu' is placed on page 'home' by element 'home-menu-top': a page shows the same element of the "
       "elements shared by every page ('!common') once"},
      {R"({"id":"plain","referenceTo":"common-menu-link"})",
       "element 'common-menu-link' cannot be referenced: a reference points at an element of the elements shared by "
       "every page ('!common') that hangs under nothing"},
      {R"({"id":"plain","referenceTo":"about-text"})",
       "element 'about-text' cannot be referenced: a reference points at an element of the elements shared by every "
       "page ('!common') that hangs under nothing"},
      {R"({"id":"plain","referenceTo":"nope"})", "element 'nope' cannot be referenced: it is not an element of the project"},
      {R"({"id":"common-other","referenceTo":"common-menu"})",
       "element 'common-other' is an element of the elements shared by every page ('!common') and cannot reference "
       "element 'common-menu': a shared element is shown as it stands"},
      {R"({"id":"box","referenceTo":"common-other"})",
       "element 'box' has element 'box-kid' under it and cannot reference element 'common-other': a reference is "
       "replaced by the tree of the element it places, so nothing stays under it"},
      {R"({"id":"plain","parentId":"home-menu-top"})",
       "element 'home-menu-top' places element 'common-menu' of the elements shared by every page: the tree of that "
       "element stands in its place, so nothing is put under the reference itself"},
      {R"({"id":"home-body","sortOrder":5})",
       "element 'home-body' is the body root block of page 'home' and cannot be moved among the elements of that page: "
       "a page is its header, its body and its footer, in that order"},
      {R"({"id":"home-body","rootBlockType":"footer"})",
       "element 'home-body' is the body root block of page 'home' and cannot become another kind of root block"},
      {R"({"id":"home-body","parentId":"home-header"})",
       "element 'home-body' is the body root block of page 'home' and cannot be put under element 'home-header': the "
       "root elements of a page hang under no element"},
      {R"({"id":"home-body","pageId":"about"})",
       "element 'home-body' is the body root block of page 'home' and cannot be moved to page 'about': the root "
       "elements of a page are created with it"},
      {R"({"id":"home-body","properties":{"sortOrder":1}})",
       "element 'home-body' is the body root block of page 'home' and 'sortOrder' is a column of its row rather than a "
       "property of its data: a root element of a page is not moved or relabelled"},
      {R"({"id":"plain","parentId":""})",
       "element 'plain' would become a root element of page 'home', and a root element of a page is created with the "
       "page: name the element it is put under"},
      {R"({"id":"plain","pageId":"about"})",
       "parent element 'home-body' is on page 'home', not on 'about': an element sits on the page of its parent, so "
       "name a parent of that page, or an empty 'parentId' to make the element a root element of it"},
      {R"({"id":"plain","pageId":"nopage"})", "page 'nopage' is not a page of the project"},
      {R"({"id":"nope","class":"X"})", "element 'nope' not found in project 'example.com'"},
      {R"({"id":"plain","parentId":"ghost"})", "element 'ghost' not found in the project"},
      // The style completion runs first: a text under "txt" is checked as the "text" it becomes.
      {R"({"id":"plain","properties":{"txt":"<h2>a</h2><h3>b</h3>"}})", textAreaRule},
      {R"({"id":"plain","class":"Gallery","properties":{"images":"x"}})",
       "'images' of a Gallery is a list of pictures, and a picture is {\"file\": \"gallery/name.jpg\"} (an optional "
       "\"id\" tells the pictures apart) or the path on its own. The title and the description of a picture are "
       "metadata of its file in the media library, not fields of the picture"},
  };
  for (const auto& c : cases) {
    auto update = mcpElementUpdateFrom(parsed(c.update));
    // The arguments have to parse. Otherwise the message would come from the parser, and the rule
    // the case is about would not have been reached.
    ASSERT_TRUE(update) << c.update << ": " << update.error().text();
    auto updated = updateMcpElement(site.state, domain, *update);
    // An update that went through would change the rows that later cases rely on, and it would
    // have no error to read, so the test stops here instead of going on.
    ASSERT_FALSE(updated) << c.update;
    EXPECT_EQ(updated.error().text(), c.message) << c.update;
  }
  EXPECT_EQ(site.snapshot(), before);
  // A packet for a refused update would announce a change that the database does not hold.
  EXPECT_TRUE(site.packets.packets().empty());
}

// Covers the parser alone, which needs no website: whether "x" exists is not its concern. The last
// case shows that a null `properties` counts as left out, and that `loginHashOrSharedLink` is
// accepted but is not a change, so nothing remains to update.
TEST(McpElementWrites, UpdateArguments) {
  struct Case {
    const char* arguments;
    std::string message;
  } cases[] = {
      {R"({"id":"x","data":{}})",
       "argument 'data' is the whole serialized data of an element and cannot be written as it is: name the properties "
       "to change with 'properties'"},
      {R"({"id":"x","foo":1})", "argument 'foo' is not a field of an element"},
      {R"({"id":" "})", "argument 'id' is required"},
      {R"({"id":3})", "argument 'id' must be a string"},
      {R"({"id":"x","pageId":" "})", "argument 'pageId' must name a page, an element cannot be left on no page"},
      {R"({"id":"x","class":""})", "argument 'class' must name a class, an element has to have one"},
      {R"({"id":"x","referenceTo":1})", "argument 'referenceTo' must be a string"},
      {R"({"id":"x","isBackground":"true"})", "argument 'isBackground' must be a boolean"},
      {R"({"id":"x","sortOrder":2.5})", "argument 'sortOrder' must be a whole number, got 2.5"},
      {R"({"id":"x","sortOrder":-1})", "argument 'sortOrder' cannot be negative"},
      {R"({"id":"x","properties":[]})", "argument 'properties' must be an object that maps a property name to its value"},
      {R"({"id":"x","properties":{}})", "argument 'properties' names no property"},
      {R"({"id":"x","properties":null,"loginHashOrSharedLink":"h"})", "nothing to update: name the fields of element 'x' to change"},
  };
  // The parser's messages name the argument, and the number case also repeats the value: 2.5 is
  // refused as not whole, while 3.0 is accepted further down.
  for (const auto& c : cases) {
    auto update = mcpElementUpdateFrom(parsed(c.arguments));
    ASSERT_FALSE(update) << c.arguments;
    EXPECT_EQ(update.error().text(), c.message) << c.arguments;
  }
  // Text is trimmed, so " x " becomes "x" and a `rootBlockType` of " " becomes "". An empty text
  // is a value of its own, different from a field that is left out: it asks for the column to be
  // cleared.
  auto ok = mcpElementUpdateFrom(parsed(R"({"id":" x ","parentId":"","rootBlockType":" ","sortOrder":3.0})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, "x");
  EXPECT_EQ(ok->parentId, "");
  EXPECT_EQ(ok->rootBlockType, "");
  // JSON has one number type, so 3.0 counts as the whole number 3 and is not refused for being
  // written with a fraction part.
  EXPECT_EQ(ok->sortOrder, 3);
  auto assignments = mcpElementColumnAssignments(*ok);
  // Only fields that were given become assignments, and the two empty ones are among them. The id
  // is not in the list, because it selects the row and is not changed by an update.
  EXPECT_EQ(assignments.assignments, (std::vector<std::string>{"`parentId`=?", "`rootBlockType`=?", "`sortOrder`=?"}));
}

// Also parsing only. The parent "p" in these cases is stored nowhere, which does not matter here
// because the parser does not look it up; addMcpElement does that later.
TEST(McpElementWrites, CreateArguments) {
  struct Case {
    const char* arguments;
    std::string message;
  } cases[] = {
      {R"({"element":{}})", "argument 'pageId' is required: it is the page the element is added to"},
      {R"({"pageId":5})", "argument 'pageId' must be a string"},
      {R"({"pageId":"home","element":null})",
       "argument 'element' is required: it is the element to add, in the shape the builder sends in an `add` packet"},
      {R"({"pageId":"home","element":{"class":" "}})", "element 'class' is required"},
      {R"({"pageId":"home","element":{"class":3}})", "element 'class' must be a string"},
      {R"({"pageId":"!common","element":{"class":"X"}})",
       "element 'parentId' is required: an element is added into a parent element of a page"},
      {R"({"pageId":"home","element":{"class":"X"}})",
       "element 'parentId' cannot be created: the root elements of a page (its header, its body and its footer, or the "
       "body of a popup) are created with the page, so name the element the new element is added into"},
      {R"({"pageId":"home","element":{"class":"X","parentId":"p","id":"A0000000000000000000000000000001"}})",
       "element 'id' must be 32 hexadecimal characters starting with a letter, or left out to have one generated"},
      {R"({"pageId":"home","element":{"class":"X","parentId":"p","id":"0000000000000000000000000000001a"}})",
       "element 'id' must be 32 hexadecimal characters starting with a letter, or left out to have one generated"},
      {R"({"pageId":"home","element":{"class":"X","parentId":"p","properties":[]}})",
       "element 'properties' must be an object of property names and their values"},
      {R"({"pageId":"home","element":{"class":"X","parentId":"p","properties":{"refId":"r"}}})",
       "property 'refId' cannot be written: it is a field of the element itself rather than a property of its data, so "
       "it is given next to 'properties'"},
      {R"({"pageId":"home","element":{"class":"LayoutElement","parentId":"p","content":{"children":[{"properties":{"class":"X"}}]}}})",
       "property 'class' cannot be written: it is a field of the element itself rather than a property of its data, so "
       "it is given next to 'properties'"},
  };
  // An id must start with a lower-case letter, so both one with a capital "A" and one with a
  // leading "0" are refused even though they have 32 characters. Fields of the element itself are
  // refused inside `properties` on nested children as well as at the top.
  for (const auto& c : cases) {
    auto create = mcpElementCreateFrom(parsed(c.arguments));
    ASSERT_FALSE(create) << c.arguments;
    EXPECT_EQ(create.error().text(), c.message) << c.arguments;
  }
  // One input that exercises the reshaping: a value given twice, a column inside `properties`, a
  // style that needs completing, a child with a short property name, and a child that is not an
  // object.
  auto ok = mcpElementCreateFrom(parsed(
      R"({"pageId":" home ","element":{"class":"LayoutElement","parentId":"p","x":10,"properties":{"x":20,"sortOrder":3,"hAlign":"left","bg":{"color":"red"}},"content":{"children":[{"class":"TextArea","properties":{"txt":"Hi"}},7]}}})"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->pageId, "home");
  Json& e = ok->element;
  // No id was given, so one was generated. It starts with "a", which meets the rule that an id
  // begins with a letter.
  EXPECT_TRUE(e["id"].get<std::string>().starts_with("a"));
  // `x` is given as 10 on the element and as 20 in `properties`. The one on the element itself
  // wins.
  EXPECT_EQ(e["x"], 10);
  // `sortOrder` was given only inside `properties` and has been lifted onto the element. Once its
  // entries are spread out, `properties` is dropped.
  EXPECT_EQ(e["sortOrder"], 3);
  EXPECT_FALSE(e.contains("properties"));
  // `bg` ends up under `content`, and its `css` is derived from the colour: "red" gives a
  // background of "red none".
  EXPECT_EQ(writeJson(e["content"]["bg"]), R"({"color":"red","css":{"background":"red none"}})");
  // The child gets the same treatment as the top: "txt" becomes `text` under `content`. The 7 is
  // not an element and stays as it is instead of failing the call.
  EXPECT_EQ(writeJson(e["content"]["children"]), R"([{"class":"TextArea","content":{"text":"Hi"}},7])");
}

// Follows one tree with a child to both places it goes: the rows, one for each element, and a
// single packet that carries the whole tree. The ids are fixed so that the texts can be compared
// in full.
TEST(McpElementWrites, CreateStoresTheTreeAndSendsAdd) {
  Site site;
  Json element = parsed(
      R"({"class":"LayoutElement","parentId":"box","id":"a1000000000000000000000000000001","width":"100%",)"
      R"("content":{"children":[{"class":"TextArea","id":"a1000000000000000000000000000002","parentId":"a1000000000000000000000000000001","content":{"text":"Tom & Jerry"}}]}})");
  // The parser is skipped, so the element must already have its final shape, with an id and a
  // parent on the child.
  auto added = addMcpElement(site.state, domain, "home", element);
  ASSERT_TRUE(added) << added.error().text();
  // "box" already has "box-kid" at position 1, so the new element is given position 2. Its
  // children are missing from the properties because each of them is stored as a row of its own.
  EXPECT_EQ(writeJson(mcpElementJson(*added)),
            R"({"id":"a1000000000000000000000000000001","pageId":"home","parentId":"box","referenceTo":null,"isBackground":0,"class":"LayoutElement","rootBlockType":null,"sortOrder":2,"properties":{"width":"100%"}})");
  // Taking the packets also empties the capture, so the packet read at the end of this test can
  // only belong to the second call.
  auto packets = site.packets.take();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].domain, domain);
  EXPECT_EQ(packets[0].req.actionType, "add");
  EXPECT_EQ(packets[0].req.pageId, "home");
  EXPECT_EQ(packets[0].req.lh, "");
  EXPECT_EQ(packets[0].req.data,
            R"({"class":"LayoutElement","content":{"children":[{"class":"TextArea","content":{"text":"Tom \u0026 Jerry"},"id":"a1000000000000000000000000000002","parentId":"a1000000000000000000000000000001"}]},"id":"a1000000000000000000000000000001","parentId":"box","width":"100%"})");
  SqliteDb db = site.db();
  // The id, class and parent of the child went into columns, so its data holds nothing but the
  // content.
  auto child = findMcpElement(db, "a1000000000000000000000000000002");
  ASSERT_TRUE(child);
  EXPECT_EQ(writeJson(*child->data), R"({"content":{"text":"Tom \u0026 Jerry"}})");

  // A shared parent: the row goes to "!common", the packet to the call's page.
  Json shared = parsed(R"({"class":"TextArea","parentId":"common-other"})");
  auto onCommon = addMcpElement(site.state, domain, "home", shared);
  // This element has no id and is still stored, so the top of a tree is given one. A child without
  // an id is refused, as the next test shows.
  ASSERT_TRUE(onCommon) << onCommon.error().text();
  EXPECT_EQ(onCommon->pageId, "!common");
  EXPECT_EQ(site.packets.take().at(0).req.pageId, "home");
}

// The refusals cover three ways for ids to clash: the top takes a stored id, a child takes a
// stored id, or a child repeats the id of its own parent. A parent also has to be on the page of
// the call or among the shared elements, so "about-body" is not found from "home".
TEST(McpElementWrites, CreateRefusesTakenIdsAndMissingParents) {
  Site site;
  std::string before = site.snapshot();
  struct Case {
    const char* element;
    std::string message;
  } cases[] = {
      {R"({"class":"TextArea","parentId":"box","id":"a0000000000000000000000000000001"})",
       "element 'a0000000000000000000000000000001' is already in the project: an element id is given to one element only"},
      {R"({"class":"LayoutElement","parentId":"box","id":"a2000000000000000000000000000001","content":{"children":[)"
       R"({"class":"TextArea","parentId":"a2000000000000000000000000000001","id":"a0000000000000000000000000000001"}]}})",
       "element 'a0000000000000000000000000000001' is already in the project: an element id is given to one element only"},
      {R"({"class":"LayoutElement","parentId":"box","id":"a2000000000000000000000000000001","content":{"children":[)"
       R"({"class":"TextArea","parentId":"a2000000000000000000000000000001","id":"a2000000000000000000000000000001"}]}})",
       "element 'a2000000000000000000000000000001' is given twice in the element tree"},
      {R"({"class":"TextArea","parentId":"about-body"})",
       "parent element 'about-body' was not found in page 'home' (nor in '!common')"},
      // A child the store cannot take leaves no row of its parent behind.
      {R"({"class":"LayoutElement","parentId":"box","id":"a2000000000000000000000000000001","content":{"children":[{"class":"TextArea"}]}})",
       "field 'id' not found"},
      {R"({"class":"Gallery","parentId":"box","content":{"images":[{"src":"a.jpg"}]}})",
       "picture 1 of the Gallery names the file with \"src\". The field is \"file\", so write {\"file\": \"a.jpg\"}. A "
       "picture has only \"id\" and \"file\". Title, description, link and address are not fields of the picture"},
  };
  for (const auto& c : cases) {
    Json element = parsed(c.element);
    auto added = addMcpElement(site.state, domain, "home", element);
    // The Gallery case shows that the content rules apply to creating as well as updating, even
    // when addMcpElement is called without the parser.
    ASSERT_FALSE(added) << c.element;
    EXPECT_EQ(added.error().text(), c.message) << c.element;
  }
  // The case of the child without an id is the one that needs this most: its parent can be
  // inserted before the child fails, so the insert has to be undone as a whole. The comparison
  // must also come before the table is dropped below.
  EXPECT_EQ(site.snapshot(), before);
  EXPECT_TRUE(site.packets.packets().empty());

  // A table that cannot be read is no parent either.
  ASSERT_TRUE(site.db().exec("DROP TABLE `elements`"));
  Json element = parsed(R"({"class":"TextArea","parentId":"box"})");
  auto added = addMcpElement(site.state, domain, "home", element);
  ASSERT_FALSE(added);
  // The failed read gives the same words as a parent that does not exist, so the caller gets a
  // refusal about its own argument.
  EXPECT_EQ(added.error().text(), "parent element 'box' was not found in page 'home' (nor in '!common')");
}

// The steps share one website and build on each other. Each successful removal is followed by
// taking its packet, so a later count sees only the packets sent since then.
TEST(McpElementWrites, DeleteSendsRemove) {
  Site site;
  // The page is left empty, so it is read from the element's row, and the result reports it as
  // "home".
  auto removed = removeMcpElement(site.state, domain, "home-menu-top", "", true);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->pageId, "home");
  // With `fromAllPages` set the removal reaches beyond the row that was named: three rows are
  // deleted.
  EXPECT_EQ(removed->deleted, 3);
  auto packets = site.packets.take();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].req.actionType, "remove");
  EXPECT_EQ(packets[0].req.data, R"({"id":"home-menu-top","fromAllPages":true})");

  // "plain" exists, but not on "about", so no row matches. With a page named this is a success
  // with 0 rows deleted rather than an error, and the packet is sent all the same.
  auto elsewhere = removeMcpElement(site.state, domain, "plain", "about", false);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->deleted, 0);
  EXPECT_EQ(site.packets.take().size(), 1u);

  auto box = removeMcpElement(site.state, domain, "box", "", false);
  ASSERT_TRUE(box);
  // Only "box" itself is deleted. Its child stays stored, still naming "box" as its parent, and
  // the check on "box-kid" below holds that in place.
  EXPECT_EQ(box->deleted, 1);
  EXPECT_EQ(site.packets.take().size(), 1u);
  SqliteDb db = site.db();
  EXPECT_TRUE(findMcpElement(db, "box-kid"));

  // With no page given the row has to be looked up to find one, so an unknown id is an error here,
  // unlike the element that was merely not on the named page.
  auto missing = removeMcpElement(site.state, domain, "ghost", "", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "element 'ghost' not found in project 'example.com'");
  // Writes an empty page into the row directly, because the update arguments refuse to leave an
  // element on no page. The removal then has no page to work with and asks for one.
  ASSERT_TRUE(db.exec("UPDATE `elements` SET `pageId`='' WHERE `id`='plain'"));
  auto noPage = removeMcpElement(site.state, domain, "plain", "", false);
  ASSERT_FALSE(noPage);
  EXPECT_EQ(noPage.error().text(), "element 'plain' belongs to no page, name one with 'pageId'");
  auto root = removeMcpElement(site.state, domain, "home-body", "", false);
  ASSERT_FALSE(root);
  // The last successful removal had its packet taken, so an empty capture here covers the three
  // refused removals together.
  EXPECT_TRUE(site.packets.take().empty());

  // Text is not converted to a boolean, not even a word like "yes". The update parser treats
  // `isBackground` the same way.
  auto args = mcpElementDeleteFrom(parsed(R"({"id":"x","fromAllPages":"yes"})"));
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().text(), "argument 'fromAllPages' must be a boolean");
  // Ids are compared whole, so a NUL in one is kept and matched as stored.
  auto nul = mcpElementDeleteFrom(parsed(R"({"id":"x\u0000","pageId":"\u0000home"})"));
  ASSERT_TRUE(nul);
  // The length is given explicitly because a std::string built from a plain literal would stop at
  // the NUL: 2 characters here, and 5 for the page below.
  EXPECT_EQ(nul->id, std::string("x\0", 2));
  EXPECT_EQ(nul->pageId, std::string("\0home", 5));
}

// The cases run in order on one website and change it, so later ones see the rows of earlier ones.
// Columns that already have the requested value send nothing, but a named property is sent even
// when it is unchanged, as the text "old" shows.
TEST(McpElementWrites, UpdatePacketsInOrder) {
  Site site;
  // `kinds` is the exact list in the order sent: a change of position comes first, then the
  // columns, then the properties. A change of page is a "remove" and an "add" instead of a "move".
  struct Case {
    const char* update;
    std::vector<std::string> kinds;
    std::string page;  // after the call
  } cases[] = {
      {R"({"id":"plain","properties":{"text":"old"}})", {"update-property"}, "home"},
      {R"({"id":"plain","sortOrder":2})", {}, "home"},
      {R"({"id":"plain","pageId":"home"})", {}, "home"},
      {R"({"id":"plain","sortOrder":9,"class":"Button","properties":{"width":"10%"}})", {"move", "update", "update-property"}, "home"},
      {R"({"id":"plain","isBackground":true})", {"move"}, "home"},
      {R"({"id":"plain","rootBlockType":"","referenceTo":""})", {}, "home"},
      {R"({"id":"box","parentId":"about-body"})", {"remove", "add"}, "about"},
      {R"({"id":"plain","parentId":"","pageId":"!common"})", {"remove", "add"}, "!common"},
      {R"({"id":"home-body","sortOrder":1,"class":"LayoutElement","pageId":"home"})", {}, "home"},
  };
  // "box" is given only a new parent, yet ends up on "about", because the page follows the parent.
  // The last case gives "home-body" the values it already has, which passes although a real change
  // of its position is refused in UpdateRules.
  for (const auto& c : cases) {
    auto update = mcpElementUpdateFrom(parsed(c.update));
    ASSERT_TRUE(update) << c.update;
    auto updated = updateMcpElement(site.state, domain, *update);
    ASSERT_TRUE(updated) << c.update << ": " << updated.error().text();
    std::vector<std::string> kinds;
    for (auto& p : updated->packets) kinds.push_back(p.actionType);
    EXPECT_EQ(kinds, c.kinds) << c.update;
    // The packets listed in the result and the ones actually captured must agree, so both are
    // compared with the same expectation.
    EXPECT_EQ(site.packets.actionTypes(), c.kinds) << c.update;
    EXPECT_EQ(mcpElementPageId(updated->element), c.page) << c.update;
    // Empties the capture, otherwise the next case would also see the packets of this one.
    site.packets.take();
  }
  SqliteDb db = site.db();
  auto plain = findMcpElement(db, "plain");
  // The width changed from "50%" to "10%" by the fourth case, and the text was kept, so writing
  // one property leaves the others in place.
  EXPECT_EQ(writeJson(*plain->data), R"({"content":{"text":"old"},"width":"10%"})");
  EXPECT_EQ(plain->className, "Button");
  EXPECT_EQ(plain->isBackground, 1);
  // The empty `parentId` of the move to "!common" is stored as NULL, not as empty text. A root
  // element is one without a parent.
  EXPECT_EQ(plain->parentId, std::nullopt);
  // The whole subtree went with its top.
  EXPECT_EQ(findMcpElement(db, "box-kid")->pageId, "about");
}

// Short names and incomplete styles are put right before anything is stored or sent, so the packet
// and the row cannot differ in how they spell a property.
TEST(McpElementWrites, UpdatePropertiesAreCompletedInThePacket) {
  Site site;
  auto update = mcpElementUpdateFrom(parsed(R"({"id":"plain","properties":{"bg":{"color":"red"},"txt":"new"}})"));
  ASSERT_TRUE(update);
  auto updated = updateMcpElement(site.state, domain, *update);
  ASSERT_TRUE(updated) << updated.error().text();
  auto packets = site.packets.take();
  ASSERT_EQ(packets.size(), 1u);
  // The packet carries only the properties that were named, in their completed form: "txt" has
  // become "text" and `bg` has gained its `css`. The stored width is not repeated.
  EXPECT_EQ(packets[0].req.data,
            R"({"id":"plain","properties":{"bg":{"color":"red","css":{"background":"red none"}},"text":"new"}})");
  // The result shows the merged properties instead, with the untouched width of "50%" beside the
  // new text. The text is listed directly as "text" although the row keeps it under `content`.
  EXPECT_EQ(writeJson(updated->element.properties),
            R"({"bg":{"color":"red","css":{"background":"red none"}},"text":"new","width":"50%"})");
}

// Makes each kind of write fail on a lock and checks that no part of it remains: no row changed
// and no packet sent.
TEST(McpElementWrites, LockedDatabaseLeavesNothingHalfWritten) {
  Site site;
  // The writer waits out a lock that someone else holds; not for a minute here.
  site.state.writers.setBusyTimeout(std::chrono::milliseconds(200));
  std::string before = site.snapshot();
  SqliteDb holder = site.db();
  // BEGIN IMMEDIATE takes SQLite's write lock at once, while other connections can still read. A
  // write that starts now finds the lock taken and gives up when its busy timeout ends.
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
  Json element = parsed(
      R"({"class":"LayoutElement","parentId":"box","id":"a3000000000000000000000000000001",)"
      R"("content":{"children":[{"class":"TextArea","id":"a3000000000000000000000000000002","parentId":"a3000000000000000000000000000001"}]}})");
  // The tree would need two rows. The error is that of the insert, and the snapshot at the end
  // shows that neither row was stored.
  auto added = addMcpElement(site.state, domain, "home", element);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), "insert failed: database is locked");
  // The lock reads as the first write would report it.
  struct Case {
    const char* update;
    const char* wantError;
  };
  // The first case changes columns and a property and reports the columns' error, so columns are
  // written before properties. The second changes a property only, and its message names that step
  // as well.
  for (const Case& c : {Case{R"({"id":"box","parentId":"about-body","sortOrder":4,"properties":{"x":1}})",
                             "update failed: database is locked"},
                        Case{R"({"id":"box","properties":{"x":1}})",
                             "update properties failed: update data failed: database is locked"}}) {
    auto update = mcpElementUpdateFrom(parsed(c.update));
    ASSERT_TRUE(update);
    auto updated = updateMcpElement(site.state, domain, *update);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text(), c.wantError);
  }
  auto removed = removeMcpElement(site.state, domain, "plain", "", false);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "delete failed: database is locked");
  // The holder wrote nothing, so giving up its transaction changes no row. A difference in the
  // snapshot could only come from the calls that failed.
  ASSERT_TRUE(holder.exec("ROLLBACK"));
  EXPECT_EQ(site.snapshot(), before);
  EXPECT_TRUE(site.packets.packets().empty());
}

// Builds three levels, "box", then "box-kid", then "box-grand", and tries to hang elements under
// themselves, under a child and under a grandchild. Such a move would cut the branch off from its
// page and leave a loop of parents.
TEST(McpElementWrites, ParentInsideItsOwnSubtreeIsRefused) {
  Site site;
  {
    // The connection lives in its own block, so it is closed again before the updates run.
    SqliteDb db = site.db();
    ASSERT_TRUE(db.exec("INSERT INTO `elements` (`id`, `pageId`, `parentId`, `class`, `sortOrder`, `data`) VALUES "
                        "('box-grand', 'home', 'box-kid', 'TextArea', 1, '{}')"));
  }
  // Taken after the extra row is inserted, so the comparison includes "box-grand".
  std::string before = site.snapshot();
  const std::string rule =
      "an element never sits under itself or under an element of its own subtree, so name a parent outside that "
      "subtree";
  // Being put under itself has wording of its own, without "which sits under it". The spaces
  // around " box-grand " are trimmed before the check, and a `sortOrder` or `pageId` beside the
  // parent does not get round it.
  struct Case {
    const char* update;
    std::string message;
  } cases[] = {
      {R"({"id":"box","parentId":"box"})", "element 'box' cannot be put under element 'box': " + rule},
      {R"({"id":"box","parentId":"box-kid"})", "element 'box' cannot be put under element 'box-kid', which sits under it: " + rule},
      {R"({"id":"box","parentId":" box-grand ","sortOrder":1})",
       "element 'box' cannot be put under element 'box-grand', which sits under it: " + rule},
      {R"({"id":"box-kid","parentId":"box-grand","pageId":"home"})",
       "element 'box-kid' cannot be put under element 'box-grand', which sits under it: " + rule},
  };
  for (const auto& c : cases) {
    auto update = mcpElementUpdateFrom(parsed(c.update));
    ASSERT_TRUE(update) << c.update;
    auto updated = updateMcpElement(site.state, domain, *update);
    ASSERT_FALSE(updated) << c.update;
    EXPECT_EQ(updated.error().text(), c.message) << c.update;
  }
  EXPECT_EQ(site.snapshot(), before);
  EXPECT_TRUE(site.packets.packets().empty());

  // Out of its subtree it moves as before, and its subtree moves with it.
  auto out = mcpElementUpdateFrom(parsed(R"({"id":"box-grand","parentId":"box"})"));
  ASSERT_TRUE(out);
  auto moved = updateMcpElement(site.state, domain, *out);
  ASSERT_TRUE(moved) << moved.error().text();
  // "box-grand" goes up one level, from "box-kid" to "box". The page stays the same, so one "move"
  // is enough.
  EXPECT_EQ(site.packets.actionTypes(), (std::vector<std::string>{"move"}));
}

// Walked up from the parent, the check must find what a walk down from the element finds, on
// every shape of stored tree: a loop of parents, a deep chain, a child on another page, an orphan.
TEST(McpElementWrites, ParentLoopCheckAgreesWithTheSubtreeOnEveryPair) {
  Site site;
  // "missing" is deliberately not stored: "orphan" names it as its parent. The pair "orphan" under
  // "missing" passes, while "missing" under "orphan" must be refused, since "orphan" hangs below
  // that id.
  std::vector<std::string> ids = {"loop1", "loop2", "loop3", "under-loop", "off-page", "orphan", "orphan-kid", "box",
                                  "box-kid", "home-body", "missing"};
  {
    SqliteDb db = site.db();
    std::string sql =
        "INSERT INTO `elements` (`id`, `pageId`, `parentId`, `class`, `sortOrder`, `data`) VALUES "
        "('loop1', 'home', 'loop3', 'LayoutElement', 1, '{}'), ('loop2', 'home', 'loop1', 'LayoutElement', 1, '{}'), "
        "('loop3', 'home', 'loop2', 'LayoutElement', 1, '{}'), ('under-loop', 'home', 'loop2', 'TextArea', 1, '{}'), "
        "('off-page', 'about', 'box-kid', 'TextArea', 1, '{}'), ('orphan', 'home', 'missing', 'LayoutElement', 1, '{}'), "
        "('orphan-kid', 'home', 'orphan', 'TextArea', 1, '{}')";
    // Makes a chain of 60 elements, each under the one before, starting below "box-kid". It is
    // there to show whether the walk upwards stops too early.
    for (int i = 1; i <= 60; ++i) {
      std::string id = "chain" + std::to_string(i);
      std::string parent = i == 1 ? "box-kid" : "chain" + std::to_string(i - 1);
      sql += ", ('" + id + "', 'home', '" + parent + "', 'LayoutElement', 1, '{}')";
      // Only chain20, chain40 and chain60 join the pairs. That tests long distances without
      // comparing all 60 links with everything else.
      if (i % 20 == 0) ids.push_back(id);
    }
    ASSERT_TRUE(db.exec(sql));
  }
  SqliteDb db = site.db();
  // The independent answer to compare with: it collects everything below `id` and looks for
  // `parent` in it. UNION drops rows that were already found, which is what ends the recursion on
  // the loop of three; UNION ALL would go round it without end. The page is not looked at, so
  // "off-page" counts as below "box-kid".
  auto below = [&](const std::string& id, const std::string& parent) {
    auto stmt = db.query(
        "WITH RECURSIVE `elementTree`(`id`) AS (SELECT `id` FROM `elements` WHERE `parentId`=? UNION "
        "SELECT `c`.`id` FROM `elements` `c` JOIN `elementTree` `t` ON `c`.`parentId`=`t`.`id`) "
        "SELECT `id` FROM `elementTree` WHERE `id`=? LIMIT 1",
        {id, parent});
    EXPECT_TRUE(stmt);
    // A row means that `parent` was found below `id`, so the move would close a loop.
    return *stmt->step();
  };
  int refusedPairs = 0;
  for (const auto& id : ids)
    for (const auto& parent : ids) {
      // An element under itself is left out because it has a message of its own, and
      // ParentInsideItsOwnSubtreeIsRefused covers it.
      if (id == parent) continue;
      auto refused = mcpElementParentLoopRefusal(db, id, parent);
      // A result without a value is a refusal, so `!refused` reads as "the move was refused" and
      // must equal what the walk downwards found.
      EXPECT_EQ(!refused, below(id, parent)) << id << " under " << parent;
      if (!refused) {
        ++refusedPairs;
        EXPECT_EQ(refused.error().text(),
                  "element '" + id + "' cannot be put under element '" + parent +
                      "', which sits under it: an element never sits under itself or under an element of its own "
                      "subtree, so name a parent outside that subtree");
      }
    }
  // Guards against a table in which both sides agree only because nothing is ever found. The loop
  // gives 6 refused pairs, the three chain entries give 12 with each other, "box", "box-kid" and
  // "home-body", and "off-page" gives 3, which is already 21.
  EXPECT_GT(refusedPairs, 20);  // the table holds refusals and passes alike
}

// The id comes with a space before it and a tab after it. If the check trimmed it but the original
// text were stored, the row would have an id that no later call could name.
TEST(McpElementWrites, CreateStoresTheIdItChecked) {
  Site site;
  auto create = mcpElementCreateFrom(
      parsed(R"({"pageId":"home","element":{"class":"TextArea","parentId":"box","id":" a5000000000000000000000000000001\t"}})"));
  ASSERT_TRUE(create) << create.error().text();
  // The trimmed id replaces the given one in the parsed element itself, so the steps after this
  // one have no untrimmed text left to use.
  EXPECT_EQ(create->element["id"], "a5000000000000000000000000000001");
  auto added = addMcpElement(site.state, domain, create->pageId, create->element);
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->id, "a5000000000000000000000000000001");
  SqliteDb db = site.db();
  EXPECT_TRUE(findMcpElement(db, "a5000000000000000000000000000001"));
  auto packets = site.packets.take();
  ASSERT_EQ(packets.size(), 1u);
  // The packet is parsed again to compare the id alone. Result, row and packet must name the same
  // element, or a receiver of the packet would hold an id that the database does not know.
  EXPECT_EQ(parsed(packets[0].req.data)["id"], "a5000000000000000000000000000001");
}

}  // namespace

// Opening reaches no file yet: a project.db that cannot be opened fails at the set-up's first
// statement, in its words.
TEST(McpElementWrites, UnopenableDatabaseFailsAtTheFirstStatement) {
  Site site;
  // A directory is put where the database file was. It cannot be opened as a file by any user, so
  // the failure does not depend on the permissions the tests run with.
  std::filesystem::remove(site.path);
  std::filesystem::create_directory(site.path);
  auto removed = removeMcpElement(site.state, domain, "plain", "", false);
  ASSERT_FALSE(removed);
  // The message names the setting being made, then SQLite's own error, then the reason from the
  // system. The set-up fails before "plain" is looked up, so it is not reported as not found.
  EXPECT_EQ(removed.error().text(), "failed setting 'journal_mode': unable to open database file: is a directory");
}
