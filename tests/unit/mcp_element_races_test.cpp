// Element writes that meet another write of the same website: the refusals of each read the rows
// the other one leaves, so no pair of them stores what one of them alone would refuse.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "mcp/content/page_writes.hpp"
#include "mcp/project/element_writes.hpp"
#include "project_fixture.hpp"
#include "server/state.hpp"

using namespace tandem;
using namespace tandem::testutil;

namespace {

constexpr const char* domain = "example.com";
// Which write goes first is up to the thread scheduler, so a single round proves little. Each
// round uses fresh ids such as "shared-7", so rows left by earlier rounds never collide with new
// ones.
constexpr int rounds = 40;

// Member order matters, because members are built in the order they are declared: the website is
// added first, then the state is made from the builder's config, and the packet capture attaches
// to that state last.
struct Site {
  BuilderFixture builder;
  std::string path;
  State state;
  PacketCapture packets;
  Site() : path(builder.addWebsite(domain)), state(builder.config()), packets(state) {}
  // Opens a connection of its own and closes it on return, so the test holds none while the two
  // writes run. A failed ASSERT here ends only this helper, not the calling test.
  void sql(const std::string& statements) {
    auto db = SqliteDb::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(statements)) << statements;
  }
  // The first column of the first row, "" for none.
  std::string text(const std::string& query) {
    // The tests use "" for two things: a row that is gone, and a column that is NULL, such as
    // `referenceTo` of an element that references nothing.
    auto db = SqliteDb::open(path);
    EXPECT_TRUE(db);
    auto stmt = db->query(query, std::vector<SqlValue>{});
    EXPECT_TRUE(stmt) << query;
    if (!stmt || !*stmt->step()) return {};
    return stmt->columnText(0);
  }
};

// Runs both at once, as two tool calls that arrive together.
void together(const std::function<void()>& a, const std::function<void()>& b) {
  // Counts both threads in. Neither passes the latch before the other has reached it, so the time
  // it takes to start the second thread does not hand the first one a head start.
  std::latch start(2);
  std::thread other([&] {
    start.arrive_and_wait();
    b();
  });
  start.arrive_and_wait();
  a();
  // The second thread holds references to the latch and to both callables, so it has to end before
  // this function returns. The join also makes the result it wrote visible to the test's checks.
  other.join();
}

// Takes the same two steps as a tool call: the arguments are parsed first, then applied. Both
// results are dereferenced, so callers must pass arguments that the parser accepts. A refusal
// under test comes from the second step.
Result<McpElementUpdated> update(State& state, const std::string& arguments) {
  auto parsed = parseJson(arguments);
  EXPECT_TRUE(parsed) << arguments;
  auto u = mcpElementUpdateFrom(*parsed);
  EXPECT_TRUE(u) << arguments;
  return updateMcpElement(state, domain, *u);
}

// An empty parent becomes SQL NULL, which makes the row a root element; any other parent is
// quoted. Values are pasted into the statement, so ids must hold no quote. The doubled braces come
// out of fmt as `{}`.
std::string elementRow(const std::string& id, const std::string& page, const std::string& parent) {
  std::string parentValue = parent.empty() ? "NULL" : "'" + parent + "'";
  return fmt::format(
      "INSERT INTO `elements` (`id`, `pageId`, `parentId`, `class`, `sortOrder`, `data`) VALUES ('{}', '{}', {}, "
      "'LayoutElement', 1, '{{}}');",
      id, page, parentValue);
}

// The update wants the shared element to exist and the removal wants it unreferenced, so each one
// breaks the other's condition. If both succeeded, a reference would point at a deleted row.
TEST(McpElementRaces, AReferenceNeverOutlivesTheSharedElementItPoints) {
  Site site;
  for (int i = 0; i < rounds; ++i) {
    std::string shared = fmt::format("shared-{}", i), placed = fmt::format("placed-{}", i);
    site.sql(elementRow(shared, "!common", "") + elementRow(placed, "home", "home-body"));
    std::optional<Result<McpElementUpdated>> referenced;
    std::optional<Result<McpElementRemoval>> removed;
    // Each callable fills its own optional, so the two threads share the state under test but no
    // result variable.
    together([&] { referenced = update(site.state, R"({"id":")" + placed + R"(","referenceTo":")" + shared + R"("})"); },
             [&] { removed = removeMcpElement(site.state, domain, shared, "!common", false); });
    // One of the two goes first, and the other one is refused for what the first one did.
    ASSERT_NE(referenced->has_value(), removed->has_value()) << "round " << i;
    std::string reference = site.text("SELECT `referenceTo` FROM `elements` WHERE `id`='" + placed + "'");
    std::string stored = site.text("SELECT `id` FROM `elements` WHERE `id`='" + shared + "'");
    // The rows must agree with the winner: either the reference and its target are both stored, or
    // neither is.
    if (referenced->has_value()) {
      EXPECT_EQ(reference, shared) << "round " << i;
      EXPECT_EQ(stored, shared) << "round " << i;
      EXPECT_EQ(removed->error().text(),
                "element '" + shared + "' is a root element of the elements shared by every page ('!common') and "
                "element '" + placed + "' still references it: an element that is referenced cannot be removed");
    } else {
      EXPECT_EQ(reference, "") << "round " << i;
      EXPECT_EQ(stored, "") << "round " << i;
      EXPECT_EQ(referenced->error().text(),
                "element '" + shared + "' cannot be referenced: it is not an element of the project");
    }
  }
}

// Unlike the other two tests, this one has a side that must succeed in every round: the page is
// deleted whether or not the move got in first. Only the move may be refused.
TEST(McpElementRaces, AnElementIsNeverLeftOnADeletedPage) {
  Site site;
  for (int i = 0; i < rounds; ++i) {
    std::string page = fmt::format("page-{}", i), body = page + "-body", moving = fmt::format("moving-{}", i);
    site.sql(fmt::format("INSERT INTO `pages` (`id`, `parentId`, `isFront`, `type`, `sortOrder`, `data`) VALUES "
                         "('{}', NULL, 0, 0, {}, '{{\"name\":\"P\"}}');",
                         page, i + 2) +
             "INSERT INTO `elements` (`id`, `pageId`, `parentId`, `class`, `rootBlockType`, `sortOrder`, `data`) "
             "VALUES ('" + body + "', '" + page + "', NULL, 'LayoutElement', 'body', 1, '{}');" +
             elementRow(moving, "home", "home-body"));
    std::optional<Result<McpElementUpdated>> moved;
    std::optional<Result<McpPageDeleted>> deleted;
    together([&] { moved = update(site.state, R"({"id":")" + moving + R"(","pageId":")" + page + R"(","parentId":")" + body + R"("})"); },
             [&] { deleted = deleteMcpPage(site.state, domain, page); });
    ASSERT_TRUE(deleted->has_value()) << deleted->error().text();
    // The count covers the page's own body as well as the element that may just have moved in, so
    // a row stored after the deletion had read the page would show up here.
    EXPECT_EQ(site.text("SELECT COUNT(*) FROM `elements` WHERE `pageId`='" + page + "'"), "0") << "round " << i;
    // Moved first, it went with the page; refused, it stayed where it was.
    std::string where = site.text("SELECT `pageId` FROM `elements` WHERE `id`='" + moving + "'");
    // "" means the row is gone. A successful move came before the deletion and was deleted with
    // the page, while a refused move left the element on "home".
    EXPECT_EQ(where, moved->has_value() ? "" : "home") << "round " << i;
    if (!moved->has_value()) {
      EXPECT_EQ(moved->error().text(), "page '" + page + "' is not a page of the project") << "round " << i;
    }
  }
}

// Each move is allowed on the rows as they stand before the round. Together they would make a and
// b each other's parent and cut both off from the body, so the second one must be judged on what
// the first one stored.
TEST(McpElementRaces, CrossingMovesNeverMakeALoop) {
  Site site;
  // Only the end of the message is fixed. Its beginning names the two elements, and their order
  // depends on which move lost.
  const std::string rule =
      "which sits under it: an element never sits under itself or under an element of its own subtree, so name a "
      "parent outside that subtree";
  for (int i = 0; i < rounds; ++i) {
    std::string a = fmt::format("a-{}", i), b = fmt::format("b-{}", i);
    site.sql(elementRow(a, "home", "home-body") + elementRow(b, "home", "home-body"));
    std::optional<Result<McpElementUpdated>> aUnderB, bUnderA;
    together([&] { aUnderB = update(site.state, R"({"id":")" + a + R"(","parentId":")" + b + R"("})"); },
             [&] { bUnderA = update(site.state, R"({"id":")" + b + R"(","parentId":")" + a + R"("})"); });
    ASSERT_NE(aUnderB->has_value(), bUnderA->has_value()) << "round " << i;
    const auto& refused = aUnderB->has_value() ? *bUnderA : *aUnderB;
    EXPECT_TRUE(refused.error().text().ends_with(rule)) << refused.error().text();
    // The one that moved hangs under the other, which still hangs under the body.
    std::string top = aUnderB->has_value() ? b : a;
    // If a moved under b, then b is the top one and must still have "home-body" as its parent.
    // This shows that the refused move wrote nothing.
    EXPECT_EQ(site.text("SELECT `parentId` FROM `elements` WHERE `id`='" + top + "'"), "home-body") << "round " << i;
  }
}

}  // namespace
