#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "server/actions.hpp"
#include "server/data_layout.hpp"
#include "server/state.hpp"
#include "server/website_writers.hpp"

using namespace tandem;
namespace fs = std::filesystem;

namespace {

constexpr const char* domain = "example.org";

std::string fixture(const std::string& name) {
  auto text = readFile(std::string(TANDEM_SOURCE_DIR) + "/tests/fixtures/" + name);
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

Config configAt(const std::string& builderPath, bool fullLog) {
  Config c;
  c.builderPath = builderPath;
  c.fullLog = fullLog;
  return c;
}

// A builder path with the seeded project database of example.org, a State over it with the
// website registered, and the sending client.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUpWith(false); }
  void SetUpWith(bool fullLog) {
    char tmpl[] = "/tmp/tandem-actions-XXXXXX";
    root = mkdtemp(tmpl);
    dbPath = root + "/data/e/x/example.org/dat/project.db";
    fs::create_directories(pathDir(dbPath));
    auto db = SqliteDb::open(dbPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(fixture("schema.sql")));
    ASSERT_TRUE(db->exec(fixture("seed.sql")));
    state.emplace(configAt(root, fullLog));
    state->addMcpClient(domain, "Agent");  // keeps the website's registry entry
    client = makeClient(7);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static std::shared_ptr<Client> makeClient(int64_t id) {
    auto c = std::make_shared<Client>();
    c->id = id;
    c->website = domain;
    c->name = "Builder";
    return c;
  }

  static Req packet(const std::string& actionType, const std::string& data,
                    const std::string& pageId = "home") {
    Req r;
    r.domain = domain;
    r.pageId = pageId;
    r.actionType = actionType;
    r.data = data;
    return r;
  }

  ActionOutcome act(const std::string& actionType, const std::string& data,
                    const std::string& pageId = "home") {
    return handleAction(*state, client, packet(actionType, data, pageId));
  }

  SqliteDb open() {
    auto db = SqliteDb::open(dbPath);
    EXPECT_TRUE(db);
    return std::move(*db);
  }

  std::optional<std::string> scalar(const std::string& sql) {
    auto db = open();
    auto stmt = db.query(sql, {});
    EXPECT_TRUE(stmt) << sql;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->columnOptionalText(0);
  }

  // Leaves free pages in the file: only a VACUUM gives them back.
  void makeFreePages() {
    auto db = open();
    ASSERT_TRUE(db.exec("INSERT INTO options VALUES ('junk', randomblob(200000)); "
                        "DELETE FROM options WHERE key='junk'"));
    ASSERT_NE(freePages(), 0);
  }
  int64_t freePages() { return std::stoll(scalar("PRAGMA freelist_count").value_or("-1")); }

  static std::string errorText(const ActionOutcome& o) { return o.error ? o.error->text() : ""; }

  std::string root;
  std::string dbPath;
  std::optional<State> state;
  std::shared_ptr<Client> client;
};

}  // namespace

TEST(ActionErrors, RoutineClassification) {
  struct Case {
    std::string text;
    bool routine;
  };
  const Case cases[] = {
      {"selecting data failed: sql: no rows in result set", true},
      {"update failed: no rows matched", true},
      {"already delayed for 'p1'", true},
      {"failed opening DB '/x/project.db': unable to open database file: no such file or directory", true},
      {"insert failed: database disk image is malformed", true},
      {"failed setting 'journal_mode': database is locked", true},
      {"insert failed: attempt to write a readonly database", true},
      {"insert failed: database is locked (5)", false},
      {"no such file or directory", false},
      {"no website", false},
      {"json decode failed: unexpected end of JSON input", false},
      {"unhandled module 'X' update", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRoutineActionError(Error(c.text)), c.routine) << c.text;
}

TEST_F(ActionsTest, OtherActionTypesTouchNothing) {
  auto stranger = makeClient(1);
  stranger->website = "unregistered.example";
  for (const char* type : {"users", "select", "", "ADD"}) {
    auto o = handleAction(*state, stranger, packet(type, "not json"));
    EXPECT_FALSE(o.error) << type;
    EXPECT_FALSE(o.parked);
    EXPECT_FALSE(o.released);
  }
}

TEST_F(ActionsTest, NoWebsiteAndNoDatabase) {
  auto stranger = makeClient(1);
  stranger->website = "unregistered.example";
  EXPECT_EQ(errorText(handleAction(*state, stranger, packet("add", "{}"))), "no website");

  state->addMcpClient("other.org", "Agent");
  stranger->website = "other.org";
  auto o = handleAction(*state, stranger, packet("remove", R"({"id":"x"})"));
  std::string path = root + "/data/o/t/other.org/dat/project.db";
  EXPECT_EQ(errorText(o), "failed opening DB '" + path +
                              "': unable to open database file: no such file or directory");
  EXPECT_TRUE(isRoutineActionError(*o.error));
  EXPECT_FALSE(fs::exists(path));  // never an empty new database
}

TEST_F(ActionsTest, AddStoresAndCompacts) {
  makeFreePages();
  auto o = act("add", R"({"id":"t1","class":"TextElement","parentId":"home-body","x":1.5})");
  ASSERT_FALSE(o.error) << errorText(o);
  EXPECT_FALSE(o.parked);
  EXPECT_EQ(scalar("SELECT data FROM elements WHERE id='t1'"), R"({"x":1.5})");
  EXPECT_EQ(scalar("SELECT sortOrder FROM elements WHERE id='t1'"), "2");
  EXPECT_EQ(freePages(), 0);
}

TEST_F(ActionsTest, AddOfNewAndUndecodableData) {
  makeFreePages();
  auto o = act("add", R"({"id":"new","class":"TextElement","parentId":"nowhere"})");
  EXPECT_FALSE(o.error);
  EXPECT_FALSE(o.parked);
  EXPECT_NE(freePages(), 0);
  EXPECT_EQ(errorText(act("add", "[1]")),
            "json decode failed: json: cannot unmarshal array into Go value of type "
            "map[string]interface {}");
  EXPECT_EQ(errorText(act("add", "")), "json decode failed: unexpected end of JSON input");
  EXPECT_EQ(errorText(act("add", "null")), "field 'class' not found");
  EXPECT_NE(freePages(), 0);
}

TEST_F(ActionsTest, ChildBeforeParentIsParkedThenReleased) {
  makeFreePages();
  auto child = act("add", R"({"id":"kid","class":"TextElement","parentId":"box"})");
  EXPECT_FALSE(child.error) << errorText(child);
  EXPECT_TRUE(child.parked);
  EXPECT_EQ(scalar("SELECT id FROM elements WHERE id='kid'"), std::nullopt);

  // A second request for the same missing parent is refused.
  auto other = makeClient(8);
  auto second = handleAction(*state, other, packet("move", R"({"id":"home-title","parentId":"box"})"));
  EXPECT_EQ(errorText(second), "already delayed for 'box'");
  EXPECT_FALSE(second.parked);

  auto parent = act("add", R"({"id":"box","class":"LayoutElement","parentId":"home-body"})");
  ASSERT_FALSE(parent.error) << errorText(parent);
  ASSERT_TRUE(parent.released);
  // What the released request runs and is relayed with; the session's connection is not kept.
  EXPECT_EQ(parent.released->client->website, client->website);
  EXPECT_EQ(parent.released->client->id, client->id);
  EXPECT_EQ(parent.released->client->isAdmin, client->isAdmin);
  EXPECT_EQ(parent.released->client->conn, nullptr);
  EXPECT_EQ(parent.released->req.data, R"({"id":"kid","class":"TextElement","parentId":"box"})");
  EXPECT_EQ(scalar("SELECT parentId FROM elements WHERE id='box'"), "home-body");
  EXPECT_NE(freePages(), 0);  // no compaction while a released request is pending

  auto released = handleAction(*state, parent.released->client, parent.released->req);
  ASSERT_FALSE(released.error) << errorText(released);
  EXPECT_FALSE(released.released);
  EXPECT_EQ(scalar("SELECT parentId FROM elements WHERE id='kid'"), "box");
  EXPECT_EQ(freePages(), 0);
  EXPECT_FALSE(state->findDelayed(*client, "box"));
}

TEST_F(ActionsTest, ParkingIsPerWebsiteAndParentless) {
  auto o = act("add", R"({"id":"orphan","class":"TextElement"})");
  EXPECT_TRUE(o.parked);
  EXPECT_TRUE(state->findDelayed(*client, ""));  // parked under the empty id

  auto move = act("move", R"({"id":"home-title","parentId":"later"})");
  EXPECT_TRUE(move.parked);
  auto elsewhere = makeClient(1);
  elsewhere->website = "other.org";
  EXPECT_FALSE(state->findDelayed(*elsewhere, "later"));
  auto found = state->findDelayed(*client, "later");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->req.actionType, "move");
  EXPECT_FALSE(state->findDelayed(*client, "later"));  // taken out
}

TEST_F(ActionsTest, ParkedRequestsKeepNoConnectionAndAreCappedPerWebsite) {
  // A stand-in that owns what the session's connection would: the table must not keep it.
  auto alive = std::make_shared<int>(0);
  client->conn = std::shared_ptr<ClientConnection>(alive, nullptr);
  client->isAdmin = true;
  ASSERT_TRUE(act("add", R"({"id":"kid","class":"TextElement","parentId":"missing-0"})").parked);
  client->conn.reset();
  EXPECT_EQ(alive.use_count(), 1);

  for (size_t i = 1; i < maxParkedPerWebsite; ++i)
    ASSERT_TRUE(state->addDelayed(client, fmt::format("missing-{}", i), packet("add", "{}")));
  auto refused = act("add", R"({"id":"one-more","class":"TextElement","parentId":"missing-x"})");
  EXPECT_FALSE(refused.parked);
  EXPECT_EQ(errorText(refused), fmt::format("too many parked requests for website 'example.org': {}",
                                            maxParkedPerWebsite));
  // Another website has room of its own, and a released request frees a place.
  auto elsewhere = makeClient(1);
  elsewhere->website = "other.org";
  EXPECT_TRUE(state->addDelayed(elsewhere, "missing-0", packet("add", "{}")));
  auto released = state->findDelayed(*client, "missing-0");
  ASSERT_TRUE(released);
  EXPECT_TRUE(released->client->isAdmin);
  EXPECT_EQ(released->client->conn, nullptr);
  EXPECT_TRUE(act("add", R"({"id":"one-more","class":"TextElement","parentId":"missing-x"})").parked);
}

TEST_F(ActionsTest, ParkedBytesAreCappedPerWebsiteAndFreedUnderTheParkingWebsite) {
  const std::string big(maxParkedBytesPerWebsite / 2 + 1, 'x');
  auto a = makeClient(1);
  a->website = "a";
  ASSERT_TRUE(state->addDelayed(a, "b_c", packet("add", big)));
  auto refused = state->addDelayed(a, "other", packet("add", big));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("too many parked requests for website 'a': 1 holding {} bytes", big.size() + std::string(domain).size() + 4 + 3));
  // Website "a_b" asking for "c" spells the same key, and takes website a's request: what it
  // held is given back to website a.
  auto ab = makeClient(2);
  ab->website = "a_b";
  auto taken = state->findDelayed(*ab, "c");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->client->website, "a");
  EXPECT_TRUE(state->addDelayed(a, "other", packet("add", big)));
}

TEST_F(ActionsTest, ActionsThatWriteNothingAreSettledWithoutTheDatabase) {
  struct Case {
    std::string type, data;
    std::optional<std::string> error;  // nullopt: the action writes
    bool settled = true;
  };
  const std::vector<Case> cases = {
      {"add", R"({"id":"new","class":"TextElement"})", ""},
      {"add", "[1]", "json decode failed: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"add", R"({"id":"x","class":"TextElement","parentId":"home-body"})", std::nullopt, false},
      {"move", R"({"id":"new","parentId":"home-body"})", ""},
      {"move", R"({"id":"home-title","parentId":"home-body"})", std::nullopt, false},
      {"remove", R"({"Id":"new"})", ""},
      {"resize", R"({"id":"new","left":1})", ""},
      // An unstored element's record is still decoded whole: its type errors reach the log.
      {"move", R"({"id":"new","after":"yes"})",
       "json decode failed: json: cannot unmarshal string into Go struct field moveAction.After of type bool", false},
      {"remove", R"({"id":"new","fromAllPages":1})",
       "json decode failed: json: cannot unmarshal number into Go struct field removeAction.FromAllPages of type bool",
       false},
      {"resize", R"({"id":"new","top":"x"})",
       "json decode failed: json: cannot unmarshal string into Go struct field resizeAction.Top of type float64",
       false},
      {"update-property", R"({"id":"home-title"})", ""},
      {"update-property", R"({"id":"home-title","properties":{}})", ""},
      {"update-property", R"({"id":"new","properties":{"a":1}})", ""},
      {"update-property", R"({"id":"home-title","properties":{"a":1}})", std::nullopt, false},
      {"update-module-property", R"({"id":"BlogModule","properties":{"reload":true}})", ""},
      {"update-module-property", R"({"id":"BlogModule","properties":{"x":1}})",
       "unhandled module 'BlogModule' property 'x' update"},
      {"update-module-property", R"({"id":"SiteModule","properties":{"pages":[],"anchors":{}}})", ""},
      {"update-module-property", R"({"id":"SiteModule","properties":{"title":"x"}})", std::nullopt, false},
      {"update-module-property", R"({"id":"StoreModule"})", std::nullopt, false},
      {"update-module-property", R"({"id":"ChatModule"})", "unhandled module 'ChatModule' update"},
      {"users", "{}", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.data);
    auto settled = actionWithoutWrite(packet(c.type, c.data));
    ASSERT_EQ(settled.has_value(), c.settled);
    if (!settled) {
      if (c.error) {
        EXPECT_EQ(errorText(act(c.type, c.data)), *c.error);
      }
      continue;
    }
    EXPECT_EQ(errorText(*settled), *c.error);
    EXPECT_FALSE(settled->parked);
    // handleAction gives the same outcome, also while another writer holds the lock.
    auto db = open();
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
    EXPECT_EQ(errorText(act(c.type, c.data)), *c.error);
    ASSERT_TRUE(db.exec("ROLLBACK"));
  }
}

TEST_F(ActionsTest, MoveAction) {
  makeFreePages();
  // Into the shared menu through its placement, after its link.
  auto o = act("move", R"({"Id":"home-title","ParentId":"home-menu-top","refId":"common-menu-link","after":true})");
  ASSERT_FALSE(o.error) << errorText(o);
  EXPECT_EQ(scalar("SELECT parentId || ' ' || pageId || ' ' || sortOrder FROM elements WHERE id='home-title'"),
            "common-menu !common 2");
  EXPECT_EQ(freePages(), 0);

  // Before the footer's child, shifting it; without siblings the place is 1.
  ASSERT_FALSE(act("move", R"({"id":"home-title","parentId":"home-footer","refId":"home-menu-bottom"})").error);
  EXPECT_EQ(scalar("SELECT sortOrder FROM elements WHERE id='home-title'"), "1");
  EXPECT_EQ(scalar("SELECT sortOrder FROM elements WHERE id='home-menu-bottom'"), "2");
  ASSERT_FALSE(act("move", R"({"id":"home-menu-bottom","parentId":"home-body"})").error);
  EXPECT_EQ(scalar("SELECT sortOrder FROM elements WHERE id='home-menu-bottom'"), "1");

  makeFreePages();
  EXPECT_EQ(errorText(act("move", R"({"id":"ghost","parentId":"home-body"})")),
            "update failed: no rows matched");
  EXPECT_FALSE(act("move", R"({"id":"new","parentId":"nowhere"})").error);
  EXPECT_EQ(errorText(act("move", R"({"id":"home-title","after":"yes"})")),
            "json decode failed: json: cannot unmarshal string into Go struct field moveAction.After "
            "of type bool");
  EXPECT_NE(freePages(), 0);
}

TEST_F(ActionsTest, RemoveAction) {
  makeFreePages();
  ASSERT_FALSE(act("remove", R"({"ID":"home-menu-top","FROMALLPAGES":true})").error);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM elements WHERE id IN ('home-menu-top','home-menu-bottom','common-menu')"), "0");
  EXPECT_EQ(freePages(), 0);
  makeFreePages();
  ASSERT_FALSE(act("remove", R"({"id":"new"})").error);
  EXPECT_NE(freePages(), 0);
  EXPECT_EQ(errorText(act("remove", R"({"id":"ghost","fromAllPages":true})")),
            "delete failed: select by Id failed: sql: no rows in result set");
  EXPECT_NE(freePages(), 0);
}

TEST_F(ActionsTest, ResizeAction) {
  makeFreePages();
  ASSERT_FALSE(act("resize", R"({"id":"home-title","left":3,"top":4.5})").error);
  EXPECT_EQ(scalar("SELECT data FROM elements WHERE id='home-title'"),
            R"({"content":{"text":{"en":"Welcome"}},"height":null,"name":"Title","width":null,"x":3,"y":4.5})");
  ASSERT_FALSE(act("resize", R"({"id":"home-title","left":0,"top":0,"width":"50%","height":20})").error);
  EXPECT_EQ(scalar("SELECT json_extract(data, '$.width') || ' ' || json_extract(data, '$.height') FROM elements WHERE id='home-title'"),
            "50% 20");
  EXPECT_NE(freePages(), 0);  // no compaction for a resize
  EXPECT_EQ(errorText(act("resize", R"({"id":"ghost"})")),
            "move failed: selecting data failed: sql: no rows in result set");
  EXPECT_EQ(errorText(act("resize", R"({"id":"home-title","left":"3"})")),
            "json decode failed: json: cannot unmarshal string into Go struct field resizeAction.Left "
            "of type float64");
}

TEST_F(ActionsTest, UpdatePropertyAction) {
  ASSERT_FALSE(act("update-property", R"({"id":"home-title","properties":{"zIndex":3,"color":"red"}})").error);
  EXPECT_EQ(scalar("SELECT data FROM elements WHERE id='home-title'"),
            R"({"content":{"color":"red","text":{"en":"Welcome"}},"height":"auto","name":"Title","width":"100%","x":0,"y":0,"zIndex":3})");
  EXPECT_FALSE(act("update-property", R"({"id":"ghost","properties":{}})").error);
  EXPECT_FALSE(act("update-property", R"({"id":"new","properties":{"x":1}})").error);
  EXPECT_EQ(errorText(act("update-property", R"({"id":"ghost","properties":{"x":1}})")),
            "update properties failed: selecting data failed: sql: no rows in result set");
  EXPECT_EQ(errorText(act("update-property", R"({"id":"home-title","properties":[1]})")),
            "json decode failed: json: cannot unmarshal array into Go struct field "
            "propertiesAction.Properties of type map[string]interface {}");
}

TEST_F(ActionsTest, ConcurrentUpdatesOfOneElementAllStay) {
  // Many builders change different properties of one element at the same moment: each change
  // reads the element's data and writes it back, so none may overwrite another.
  constexpr int writers = 16;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(writers);
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      auto o = act("update-property",
                   fmt::format(R"({{"id":"home-title","properties":{{"k{}":{}}}}})", i, i));
      errors[i] = errorText(o);
    });
  }
  for (auto& t : threads) t.join();
  auto data = parseJson(scalar("SELECT data FROM elements WHERE id='home-title'").value_or(""));
  ASSERT_TRUE(data);
  for (int i = 0; i < writers; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ((*data)["content"].value(fmt::format("k{}", i), -1.0), i) << writeJson(*data);
  }
}

TEST_F(ActionsTest, SiteModule) {
  const std::string before = *scalar("SELECT value FROM options WHERE key='__Site__'");
  ASSERT_FALSE(act("update-module-property", R"({"id":"SiteModule","properties":{"pages":[1],"anchors":{}}})").error);
  ASSERT_FALSE(act("update-module-property", R"({"id":"SiteModule"})").error);
  EXPECT_EQ(scalar("SELECT value FROM options WHERE key='__Site__'"), before);  // nothing written

  ASSERT_FALSE(act("update-module-property", R"({"id":"SiteModule","properties":{"pages":[1],"siteName":"<New>"}})").error);
  EXPECT_EQ(scalar("SELECT value FROM options WHERE key='__Site__'"),
            R"({"content":{"anchors":[],"languages":[{"code":"en","isDefault":true}],"lastDefLang":"en","siteName":"\u003cNew\u003e"}})");
  EXPECT_EQ(scalar("SELECT typeof(value) FROM options WHERE key='__Site__'"), "blob");

  struct Case {
    std::string stored;  // SQL value of the row
    std::string want;
  };
  const Case cases[] = {
      {"'{\"content\":5,\"v\":1}'", R"({"content":{"a":1},"v":1})"},
      {"'null'", R"({"content":{"a":1}})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(open().exec("UPDATE options SET value=" + c.stored + " WHERE key='__Site__'"));
    ASSERT_FALSE(act("update-module-property", R"({"id":"SiteModule","properties":{"a":1}})").error);
    EXPECT_EQ(scalar("SELECT value FROM options WHERE key='__Site__'"), c.want) << c.stored;
  }
  ASSERT_TRUE(open().exec("UPDATE options SET value='[]' WHERE key='__Site__'"));
  EXPECT_EQ(errorText(act("update-module-property", R"({"id":"SiteModule","properties":{"a":1}})")),
            "json decode Site data failed: json: cannot unmarshal array into Go value of type "
            "map[string]interface {}");
  ASSERT_TRUE(open().exec("DELETE FROM options WHERE key='__Site__'"));
  EXPECT_EQ(errorText(act("update-module-property", R"({"id":"SiteModule","properties":{"a":1}})")),
            "selecting Site data failed: sql: no rows in result set");
}

TEST_F(ActionsTest, StoreBlogAndOtherModules) {
  ASSERT_TRUE(open().exec("UPDATE options SET value='{ \"b\": 1, \"a\": 2 }' WHERE key='__Store__'"));
  ASSERT_FALSE(act("update-module-property", R"({"id":"StoreModule"})").error);
  EXPECT_EQ(scalar("SELECT value FROM options WHERE key='__Store__'"), R"({"a":2,"b":1})");
  ASSERT_FALSE(act("update-module-property", R"({"id":"StoreModule","properties":{"pages":3,"b":null}})").error);
  EXPECT_EQ(scalar("SELECT value FROM options WHERE key='__Store__'"), R"({"a":2,"b":null,"pages":3})");

  ASSERT_FALSE(act("update-module-property", R"({"id":"BlogModule","properties":{"reload":true}})").error);
  EXPECT_EQ(errorText(act("update-module-property", R"({"id":"BlogModule","properties":{"reload":1,"posts":[]}})")),
            "unhandled module 'BlogModule' property 'posts' update");
  EXPECT_EQ(errorText(act("update-module-property", R"({"id":"MenuModule","properties":{}})")),
            "unhandled module 'MenuModule' update");

  ASSERT_TRUE(open().exec("DELETE FROM options WHERE key='__Store__'"));
  EXPECT_EQ(errorText(act("update-module-property", R"({"id":"StoreModule"})")),
            "selecting Store data failed: sql: no rows in result set");
}

TEST_F(ActionsTest, LockedDatabaseIsARoutineFailure) {
  auto holder = open();
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
  auto o = act("add", R"({"id":"t1","class":"TextElement","parentId":"home-body"})");  // waits 5 s
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(o.error->text().ends_with(": database is locked")) << o.error->text();
  EXPECT_TRUE(isRoutineActionError(*o.error));
  ASSERT_TRUE(holder.exec("ROLLBACK"));
}

TEST_F(ActionsTest, ReadOnlyDatabaseIsARoutineFailure) {
  // As root the file mode does not stop a write: the action then runs in a child process that
  // has given up root.
  for (std::string p = pathDir(dbPath); p.size() >= root.size(); p = pathDir(p)) chmod(p.c_str(), 0755);
  chmod(dbPath.c_str(), 0444);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeFds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    auto o = handleAction(*state, client, packet("remove", R"({"id":"home-title"})"));
    std::string text = errorText(o);
    (void)!write(pipeFds[1], text.data(), text.size());
    _exit(0);
  }
  close(pipeFds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "delete failed: attempt to write a readonly database");
  EXPECT_TRUE(isRoutineActionError(Error(text)));
  EXPECT_EQ(scalar("SELECT id FROM elements WHERE id='home-title'"), "home-title");
}

namespace {

// Runs the action step to its end on an io_context of its own, collecting the error lines.
std::vector<std::string> runSteps(State& state, const std::vector<std::pair<std::shared_ptr<Client>, Req>>& steps) {
  std::vector<std::string> lines;
  std::mutex linesLock;
  errorLogger().setSink([&](std::string_view line) {
    std::scoped_lock guard(linesLock);
    lines.emplace_back(line);
  });
  // Never destroyed: a pool thread may still be inside its post back to the context when the
  // step is over.
  static boost::asio::io_context ctx;
  for (const auto& [client, req] : steps) {
    auto work = boost::asio::make_work_guard(ctx);
    boost::asio::co_spawn(ctx, actionStep(state, client, req), [&](std::exception_ptr) { work.reset(); });
    ctx.run();
    ctx.restart();
    // The compaction of a burst runs after its last write has resumed the step.
    EXPECT_TRUE(state.writers.waitIdle(std::chrono::seconds(30)));
  }
  errorLogger().setSink({});
  return lines;
}

}  // namespace

TEST_F(ActionsTest, StepRunsReleasedRequestsAndLogsOnlyWhatMatters) {
  auto other = makeClient(8);
  makeFreePages();
  auto lines = runSteps(*state, {
      {other, packet("add", R"({"id":"grandkid","class":"TextElement","parentId":"kid"})")},
      {client, packet("add", R"({"id":"kid","class":"LayoutElement","parentId":"box"})")},
      {other, packet("add", R"({"id":"kid2","class":"TextElement","parentId":"box"})")},
      {other, packet("add", R"({"id":"box","class":"LayoutElement","parentId":"home-body"})")},
      {other, packet("update-module-property", R"({"id":"MenuModule"})")},
  });
  // The parent's add released the child's, which released the grandchild's, in one task.
  EXPECT_EQ(scalar("SELECT parentId FROM elements WHERE id='kid'"), "box");
  EXPECT_EQ(scalar("SELECT parentId FROM elements WHERE id='grandkid'"), "kid");
  EXPECT_EQ(freePages(), 0);
  EXPECT_EQ(scalar("SELECT id FROM elements WHERE id='kid2'"), std::nullopt);  // refused, not parked
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Handle action 'update-module-property' for website 'example.org' error: "
                       "unhandled module 'MenuModule' update\n"});
}

TEST_F(ActionsTest, StepLogsRoutineFailuresWithFullLog) {
  TearDown();
  SetUpWith(true);
  auto lines = runSteps(*state, {
      {client, packet("add", R"({"id":"kid","class":"TextElement","parentId":"box"})")},
      {client, packet("move", R"({"id":"home-title","parentId":"box"})")},
      {client, packet("remove", R"({"id":"ghost","fromAllPages":true})")},
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Handle action 'move' for website 'example.org' error: already delayed for 'box'\n",
                       "Handle action 'remove' for website 'example.org' error: delete failed: "
                       "select by Id failed: sql: no rows in result set\n"}));
}

TEST_F(ActionsTest, HostileDataNeverCrashes) {
  const std::string inputs[] = {
      "", "null", "[]", "1", "\"s\"", "{", "{\"id\":null,\"properties\":null}", "{\"id\":{\"a\":1}}",
      R"({"id":"home-title","properties":{"content":null,"x":[[[]]]},"left":1e308,"width":{}})",
      R"({"id":"x","class":"LayoutElement","parentId":"home-body","content":{"children":{"a":1}}})",
      R"({"id":"y","class":"LayoutElement","parentId":"home-body","content":null,"sortOrder":-1e300})",
      std::string(20000, '[') + std::string(20000, ']'),
  };
  for (const char* type : {"add", "move", "remove", "resize", "update-property", "update-module-property"})
    for (const auto& data : inputs) {
      auto o = act(type, data);
      EXPECT_FALSE(o.released) << type << " " << data.substr(0, 40);
    }
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
}

TEST_F(ActionsTest, StepWaitsOutALockHeldLongerThanTheReadersWait) {
  // Another program writes the file for longer than a reader would wait; the change is stored.
  std::promise<void> locked;
  std::thread holder([&] {
    auto db = open();
    ASSERT_TRUE(db.exec("BEGIN EXCLUSIVE"));
    locked.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    ASSERT_TRUE(db.exec("ROLLBACK"));
  });
  locked.get_future().wait();
  auto lines = runSteps(*state, {{client, packet("add", R"({"id":"late","class":"TextElement","parentId":"home-body"})")}});
  holder.join();
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_EQ(scalar("SELECT parentId FROM elements WHERE id='late'"), "home-body");
}

TEST_F(ActionsTest, StepLogsAWriteThatFilledTheDiskWithItsOwnError) {
  // Files of this process may not grow past 1 KiB for a moment: the add's journal cannot be
  // written, and SQLite rolls the whole transaction back by itself, as on a full disk.
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  auto previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto lines = runSteps(*state, {{client, packet("add", R"({"id":"big","class":"TextElement","parentId":"home-body"})")}});
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Handle action 'add' for website 'example.org' error: insert failed: ")) << lines[0];
  EXPECT_EQ(scalar("SELECT id FROM elements WHERE id='big'"), std::nullopt);
}

TEST_F(ActionsTest, StepLogsAChangeThatALockKeptOutAsAnError) {
  state->writers.setBusyTimeout(std::chrono::milliseconds(200));
  auto holder = open();
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
  auto lines = runSteps(*state, {{client, packet("add", R"({"id":"t1","class":"TextElement","parentId":"home-body"})")}});
  ASSERT_TRUE(holder.exec("ROLLBACK"));
  // Logged although full logging is off: this edit is in no database.
  EXPECT_EQ(lines, std::vector<std::string>{"Handle action 'add' for website 'example.org' error: "
                                            "failed setting 'journal_mode': database is locked\n"});
  EXPECT_EQ(scalar("SELECT id FROM elements WHERE id='t1'"), std::nullopt);
}
