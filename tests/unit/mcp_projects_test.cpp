#include <gtest/gtest.h>

#include "test_util.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "mcp/presence.hpp"
#include "mcp/project_tools.hpp"
#include "mcp/projects.hpp"
#include "mcp/mcp_stores.hpp"
#include "mysql_fixture.hpp"
#include "server/data_layout.hpp"

using namespace tandem;
using tandem::testutil::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string textOf(const McpCallResult& r) {
  if (!r.content.is_array() || r.content.empty()) return {};
  return r.content[0].value("text", std::string());
}

McpCallRequest call(Json arguments) {
  McpCallRequest r;
  r.arguments = std::move(arguments);
  return r;
}

McpCallContext session(std::string id) {
  McpCallContext c;
  c.sessionId = std::move(id);
  return c;
}

// The AI collaborators registered for a website, by name.
std::vector<Client> aiClients(State& state, const std::string& domain) {
  std::vector<Client> out;
  if (auto site = state.getWebsite(domain))
    for (const auto& [id, c] : site->mcpClients) out.push_back(c);
  return out;
}

// The info log as text while alive; has() asks for a line that ends so.
struct LogCapture : testutil::McpLines {
  bool has(std::string_view ending) {
    return any([&](const std::string& l) { return l.ends_with(ending); });
  }
};


}  // namespace

TEST(McpProjects, ParseLoginHash) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"a1c3f5e7b2d4c6a8", "a1c3f5e7b2d4c6a8"},
      {"  a1c3f5e7b2d4c6a8 \t\n", "a1c3f5e7b2d4c6a8"},
      {"https://builder.example.com/api/tandem/login/a1c3f5e7b2d4c6a8/", "a1c3f5e7b2d4c6a8"},
      {"https://builder.example.com/api/tandem/login/a1c3f5e7b2d4c6a8?x=1&y=2#top", "a1c3f5e7b2d4c6a8"},
      {"https://builder.example.com/api/tandem/login/a1%63/", "a1c"},  // the decoded path
      {"https://builder.example.com", "builder.example.com"},
      {"https://builder.example.com/", ""},  // the path "/" holds nothing
      {"/a1c3f5e7b2d4c6a8//", "a1c3f5e7b2d4c6a8"},
      {"https://bad host/x/abc", "abc"},  // not a URL: the text as it stands
      {"", ""},
      {"   ", ""},
      {"///", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLoginHash(c.text), c.want) << c.text;
}

TEST(McpProjects, CollaboratorName) {
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"Bob", "(AI) Bob"},
      {" (AI) Bob ", "(AI) Bob"},
      {"(AI)Bob", "(AI)Bob"},
      {"(ai) Bob", "(AI) (ai) Bob"},
      {"(AI)", "(AI)"},
      {"\u00a0Clever Bee\u2003", "(AI) Clever Bee"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpCollaboratorName(c.name), c.want) << c.name;
}

TEST(McpProjects, ProjectDBPath) {
  TempDir dir;
  Config config;
  config.builderPath = dir.path;
  State state(config);

  auto invalid = mcpProjectDBPath(state, "a");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "invalid project domain 'a'");
  auto oneLetter = mcpProjectDBPath(state, "\u00e4");  // two bytes, one character
  ASSERT_FALSE(oneLetter);
  EXPECT_EQ(oneLetter.error().text(), "invalid project domain '\u00e4'");

  auto missing = mcpProjectDBPath(state, "ab");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "project database not found for domain 'ab'");

  std::string want = getDBPath("ab", state.dataPath);
  fs::create_directories(fs::path(want).parent_path());
  std::ofstream(want) << "";
  auto found = mcpProjectDBPath(state, "ab");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, want);
}

TEST(McpProjects, ToolDefinitions) {
  auto tools = mcpProjectTools();
  ASSERT_EQ(tools.size(), 2u);
  const McpTool& open = tools[0];
  EXPECT_EQ(open.name, "project.open");
  EXPECT_TRUE(open.description.starts_with("Opens a website for this MCP session."));
  std::vector<std::string> keys;
  for (const auto& [k, v] : open.inputSchema["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"loginHashOrSharedLink", "collaboratorName"}));
  EXPECT_EQ(open.inputSchema["required"], OrderedJson::array({"loginHashOrSharedLink"}));
  EXPECT_TRUE(open.hints.readOnly && open.hints.idempotent && !open.hints.destructive && !open.hints.openWorld);

  const McpTool& close = tools[1];
  EXPECT_EQ(close.name, "project.close");
  EXPECT_TRUE(close.description.starts_with("Pass `loginHashOrSharedLink` when you have the shared link."));
  EXPECT_TRUE(close.description.ends_with("without one, the project this session opened is closed."));
  keys.clear();
  for (const auto& [k, v] : close.inputSchema["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"loginHashOrSharedLink", "collaboratorName"}));
  EXPECT_EQ(close.inputSchema["required"], OrderedJson::array());
  EXPECT_TRUE(close.hints.readOnly && close.hints.idempotent && !close.hints.destructive && !close.hints.openWorld);
}

// ---- Presence ------------------------------------------------------------------------------

class McpPresenceTest : public ::testing::Test {
 protected:
  McpPresenceTest() : state(Config{}) {}

  static McpProject project(std::string domain, std::string name) {
    McpProject p;
    p.loginHash = "lh-" + domain;
    p.domain = std::move(domain);
    p.collaboratorName = std::move(name);
    return p;
  }

  State state;
  McpPresenceStore store;
  const McpPresenceClock::time_point t0 = McpPresenceClock::time_point{} + 1000h;
};

TEST_F(McpPresenceTest, TouchSharesOneCollaboratorPerWebsiteAndName) {
  Client first = store.touch(state, t0, project("a.example", "(AI)")).value();
  Client again = store.touch(state, t0 + 10s, project("a.example", "(AI)")).value();
  Client other = store.touch(state, t0, project("a.example", "(AI) Bob")).value();
  EXPECT_GT(first.id, 0);
  EXPECT_TRUE(first.isAi);
  EXPECT_EQ(first.name, "(AI)");
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.serial, first.serial);
  EXPECT_NE(other.id, first.id);
  EXPECT_EQ(aiClients(state, "a.example").size(), 2u);
  EXPECT_EQ(store.find("a.example", "(AI)")->touched, t0 + 10s);
}

TEST_F(McpPresenceTest, AWebsiteHoldsAThousandPresencesAtMost) {
  for (size_t i = 0; i < McpPresenceStore::maxPerWebsite; ++i)
    ASSERT_TRUE(store.touch(state, t0, project("a.example", "(AI) " + std::to_string(i))));
  auto refused = store.touch(state, t0, project("a.example", "(AI) one more"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "website 'a.example' has 1000 AI collaborators present, the most this service keeps: use the name of "
            "one of them, or close a project (project.close) first");
  EXPECT_FALSE(store.find("a.example", "(AI) one more"));
  EXPECT_TRUE(store.touch(state, t0 + 1s, project("a.example", "(AI) 7")));  // one present already
  EXPECT_TRUE(store.touch(state, t0, project("b.example", "(AI) one more")));
  EXPECT_EQ(aiClients(state, "a.example").size(), McpPresenceStore::maxPerWebsite);
  store.drop(state, project("a.example", "(AI) 0"));
  EXPECT_TRUE(store.touch(state, t0, project("a.example", "(AI) one more")));
}

TEST_F(McpPresenceTest, DropAndSweepMakeTheCollaboratorLeave) {
  LogCapture log;
  store.touch(state, t0, project("a.example", "(AI)"));
  store.touch(state, t0 + 100s, project("b.example", "(AI)"));

  store.sweepAt(state, t0 + 299s, 300s);
  EXPECT_EQ(aiClients(state, "a.example").size(), 1u);
  store.sweepAt(state, t0 + 300s, 300s);  // exactly the time-out: idle
  EXPECT_FALSE(store.find("a.example", "(AI)"));
  EXPECT_FALSE(state.getWebsite("a.example"));
  EXPECT_TRUE(store.find("b.example", "(AI)"));
  EXPECT_TRUE(log.has("MCP collaborator left after being idle, project: a.example"));

  store.drop(state, project("b.example", "(AI)"));
  EXPECT_FALSE(store.find("b.example", "(AI)"));
  EXPECT_FALSE(state.getWebsite("b.example"));
  store.drop(state, project("b.example", "(AI)"));  // nothing stored, no client carried: nothing
}

TEST_F(McpPresenceTest, AStaleClientIsNeverReused) {
  McpProject p = project("a.example", "(AI)");
  p.client = store.touch(state, t0, p).value();
  store.sweepAt(state, t0 + 300s, 300s);
  Client fresh = store.touch(state, t0 + 301s, p).value();
  EXPECT_NE(fresh.serial, p.client.serial);
  auto registered = aiClients(state, "a.example");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].serial, fresh.serial);
}

TEST_F(McpPresenceTest, TheSurplusCollaboratorOfARaceLeaves) {
  // The packet observer runs inside the join, while the store's lock is released: a second
  // touch of the same name there is the other call that stores first.
  Client inner;
  bool nested = false;
  state.setPacketObserver([&](const std::string&, const Req&) {
    if (!nested) {
      nested = true;
      inner = store.touch(state, t0, project("a.example", "(AI)")).value();
    }
  });
  Client outer = store.touch(state, t0 + 1s, project("a.example", "(AI)")).value();
  EXPECT_EQ(outer.serial, inner.serial);
  auto registered = aiClients(state, "a.example");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].serial, inner.serial);
  EXPECT_EQ(store.find("a.example", "(AI)")->touched, t0 + 1s);
}

// ---- Resolution, project.open and project.close against MariaDB ----------------------------

class McpProjectsDbTest : public MysqlSuite {
 protected:
  static void SetUpTestSuite() {
    startServer({
        {"hash-a", "a.example", "base.example"},
        {"hash-b", "b.example", "b.example"},
        {"pad-c ", "c.example", "c.example"},
    });
    if (!startError.empty()) return;
    if (auto st = server->exec("INSERT INTO `auth` (`login_hash`, `domain`, `base_domain`) VALUES (?, ?, NULL)",
                               {"hash-n", "n.example"});
        !st)
      startError = st.error().text();
  }

  void SetUp() override {
    MysqlSuite::SetUp();
    if (HasFatalFailure()) return;
    Config c;
    c.builderPath = "/nonexistent-builder";
    c.db = {server->socketConfig()};
    state = std::make_unique<State>(c);
  }

  McpCallResult open(const std::string& sid, Json args) {
    return mcpProjectOpen(*state, stores)(session(sid), call(std::move(args)));
  }
  McpCallResult close(const std::string& sid, Json args = Json::object()) {
    return mcpProjectClose(*state, stores)(session(sid), call(std::move(args)));
  }
  McpResolvedProject resolve(const std::string& sid, Json args = Json::object()) {
    return mcpResolveCallProject(*state, stores, session(sid), call(std::move(args)));
  }

  std::unique_ptr<State> state;
  McpStores stores;
};

TEST_F(McpProjectsDbTest, OpenBindsTheSessionAndRegistersTheCollaborator) {
  LogCapture log;
  auto r = open("open-1", {{"loginHashOrSharedLink", "https://b.example.com/api/tandem/login/hash-a/"},
                           {"collaboratorName", "Bob"}});
  ASSERT_FALSE(r.isError) << textOf(r);
  EXPECT_EQ(textOf(r), "Opened project 'a.example' as '(AI) Bob'");
  ASSERT_TRUE(r.structuredContent);
  EXPECT_EQ(writeJson(*r.structuredContent),
            R"({"domain":"a.example","baseDomain":"base.example","collaboratorName":"(AI) Bob"})");
  EXPECT_TRUE(log.has("MCP client opened project: a.example"));

  auto bound = stores.projects.get("open-1");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->loginHash, "hash-a");
  auto registered = aiClients(*state, "a.example");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].name, "(AI) Bob");
  EXPECT_EQ(bound->client.serial, registered[0].serial);

  // A blank name is generated; a NULL base domain reads as "".
  auto generated = open("open-2", {{"loginHashOrSharedLink", "hash-n"}, {"collaboratorName", "  "}});
  ASSERT_FALSE(generated.isError) << textOf(generated);
  const std::string name = (*generated.structuredContent)["collaboratorName"];
  EXPECT_TRUE(name.starts_with("(AI) ") && name.find(' ', 5) != std::string::npos) << name;
  EXPECT_EQ((*generated.structuredContent)["baseDomain"], "");
}

TEST_F(McpProjectsDbTest, FailedLinks) {
  const std::string tooLong =
      "argument 'loginHashOrSharedLink' is longer than 1024 bytes: no login hash or shared link is that long";
  const struct {
    std::string label;
    Json args;
    std::string want;
    bool counts;
  } cases[] = {
      {"absent", Json::object(), "required argument 'loginHashOrSharedLink' is missing or contains no login hash", true},
      {"number", {{"loginHashOrSharedLink", 12}}, "required argument 'loginHashOrSharedLink' is missing or contains no login hash", true},
      {"empty", {{"loginHashOrSharedLink", ""}}, "required argument 'loginHashOrSharedLink' is missing or contains no login hash", true},
      {"unknown", {{"loginHashOrSharedLink", "nope"}}, "failed opening project: invalid login hash 'nope'", true},
      {"host only", {{"loginHashOrSharedLink", "https://nohost.example"}}, "failed opening project: invalid login hash 'nohost.example'", true},
      {"other case", {{"loginHashOrSharedLink", "HASH-A"}}, "failed opening project: invalid login hash 'HASH-A'", true},
      {"trailing blank in the row", {{"loginHashOrSharedLink", "pad-c"}}, "failed opening project: invalid login hash 'pad-c'", true},
      {"NUL byte", {{"loginHashOrSharedLink", std::string("hash-a\0", 7)}}, "argument 'loginHashOrSharedLink' must not contain a NUL byte", true},
      {"NUL byte in a link", {{"loginHashOrSharedLink", std::string("https://b.example.com/\0/hash-a/", 31)}}, "argument 'loginHashOrSharedLink' must not contain a NUL byte", true},
      {"one byte too long", {{"loginHashOrSharedLink", std::string(1025, 'h')}}, tooLong, true},
      {"20 MB", {{"loginHashOrSharedLink", std::string(20 << 20, 'h')}}, tooLong, true},
  };
  for (const auto& c : cases) {
    auto attempt = mcpProjectOpenAttempt(*state, stores, session("fail-1"), call(c.args));
    EXPECT_TRUE(attempt.result.isError) << c.label;
    EXPECT_EQ(textOf(attempt.result), c.want) << c.label;
    EXPECT_EQ(attempt.failedLink, c.counts) << c.label;
    if (c.label == "absent") continue;  // a tool without a link uses the binding
    auto resolved = resolve("fail-2", c.args);
    ASSERT_FALSE(resolved.project) << c.label;
    EXPECT_EQ(textOf(resolved.project.error()), c.want) << c.label;
    EXPECT_EQ(resolved.failedLink, c.counts) << c.label;
  }
  EXPECT_FALSE(stores.projects.get("fail-2"));

  // A link of the longest length taken still reaches the auth table.
  std::string prefix = "https://b.example.com/";
  std::string longest = prefix + std::string(1024 - prefix.size() - 8, 'x') + "/hash-a/";
  ASSERT_EQ(longest.size(), mcpLinkMaxBytes);
  auto opened = resolve("fail-3", {{"loginHashOrSharedLink", longest}});
  ASSERT_TRUE(opened.project) << textOf(opened.project.error());
  EXPECT_EQ(opened.project->domain, "a.example");
  stores.projects.remove("fail-3");

  auto noSession = mcpProjectOpenAttempt(*state, stores, session(""), call({{"loginHashOrSharedLink", "hash-a"}}));
  EXPECT_EQ(textOf(noSession.result), "no MCP session");
  EXPECT_FALSE(noSession.failedLink);
  EXPECT_EQ(textOf(resolve("").project.error()), "no MCP session");
}

TEST_F(McpProjectsDbTest, ALongCollaboratorNameIsRefused) {
  const std::string refused =
      "argument 'collaboratorName' is longer than 256 bytes: give the collaborator a shorter name";
  Json tooLong = {{"loginHashOrSharedLink", "hash-a"}, {"collaboratorName", std::string(257, 'n')}};
  auto attempt = mcpProjectOpenAttempt(*state, stores, session("name-1"), call(tooLong));
  EXPECT_TRUE(attempt.result.isError);
  EXPECT_EQ(textOf(attempt.result), refused);
  EXPECT_FALSE(attempt.failedLink);
  auto resolved = resolve("name-2", tooLong);
  ASSERT_FALSE(resolved.project);
  EXPECT_EQ(textOf(resolved.project.error()), refused);
  EXPECT_FALSE(resolved.failedLink);
  EXPECT_FALSE(stores.projects.get("name-1"));
  EXPECT_FALSE(stores.projects.get("name-2"));
  // The bound is on the name as given, trimmed; "(AI) " goes in front of it afterwards.
  auto longest = resolve("name-3", {{"loginHashOrSharedLink", "hash-a"}, {"collaboratorName", "  " + std::string(256, 'n') + " "}});
  ASSERT_TRUE(longest.project) << textOf(longest.project.error());
  EXPECT_EQ(longest.project->collaboratorName, "(AI) " + std::string(256, 'n'));
}

TEST_F(McpProjectsDbTest, ARowOfAnotherCaseNeverHidesTheExactOne) {
  // Inserted first, so a lookup by the collation would meet it first.
  ASSERT_TRUE(server->addLogin("twin-t", "t.example", "t.example"));
  ASSERT_TRUE(server->addLogin("TWIN-T", "u.example", "u.example"));
  ASSERT_TRUE(server->addLogin("twin-t ", "v.example", "v.example"));
  // Without an index, and with the index on `login_hash` that a builder's table may have, which
  // hands out the rows equal under the collation.
  for (bool indexed : {false, true}) {
    if (indexed) {
      ASSERT_TRUE(server->exec("CREATE INDEX `auth_login_hash` ON `auth` (`login_hash`)", {}));
    }
    for (const auto& [hash, domain] : {std::pair{"TWIN-T", "u.example"}, {"twin-t ", "v.example"}, {"twin-t", "t.example"}}) {
      auto record = findMcpAuthRecord(*state, hash);
      ASSERT_TRUE(record) << hash << ": " << record.error().text();
      EXPECT_EQ(record->loginHash, hash) << indexed;
      EXPECT_EQ(record->domain, domain) << indexed;
    }
    auto other = findMcpAuthRecord(*state, "Twin-T");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "invalid login hash 'Twin-T'");
  }
  ASSERT_TRUE(server->exec("DROP INDEX `auth_login_hash` ON `auth`", {}));
}

TEST_F(McpProjectsDbTest, OnlyTheBaseDomainMayBeNull) {
  auto nullBase = findMcpAuthRecord(*state, "hash-n");
  ASSERT_TRUE(nullBase) << nullBase.error().text();
  EXPECT_EQ(nullBase->domain, "n.example");
  EXPECT_EQ(nullBase->baseDomain, "");
  ASSERT_TRUE(server->exec("INSERT INTO `auth` (`login_hash`, `domain`, `base_domain`) VALUES ('null-domain', NULL, NULL)"));
  auto nullDomain = findMcpAuthRecord(*state, "null-domain");
  ASSERT_FALSE(nullDomain);
  EXPECT_EQ(nullDomain.error().text(),
            "select failed: sql: Scan error on column index 1, name \"domain\": converting NULL to string is unsupported");
}

TEST_F(McpProjectsDbTest, NoDatabaseIsNoFailedLink) {
  State bare(Config{});
  auto attempt = mcpProjectOpenAttempt(bare, stores, session("nodb"), call({{"loginHashOrSharedLink", "hash-a"}}));
  EXPECT_EQ(textOf(attempt.result), "failed opening project: no DB: no 'local' DB config");
  EXPECT_FALSE(attempt.failedLink);
}

TEST_F(McpProjectsDbTest, ResolveUsesTheLinkOrTheBinding) {
  auto unbound = resolve("res-1");
  ASSERT_FALSE(unbound.project);
  EXPECT_EQ(textOf(unbound.project.error()),
            "no project is open: pass loginHashOrSharedLink on this call, the same shared link, and call "
            "this tool again");
  EXPECT_FALSE(unbound.failedLink);

  auto first = resolve("res-1", {{"loginHashOrSharedLink", "hash-a"}});
  ASSERT_TRUE(first.project);
  EXPECT_EQ(first.project->collaboratorName, "(AI)");
  EXPECT_EQ(first.project->baseDomain, "base.example");

  // A null link is no link: the binding answers.
  auto nullLink = resolve("res-1", {{"loginHashOrSharedLink", nullptr}});
  ASSERT_TRUE(nullLink.project);
  EXPECT_EQ(nullLink.project->client.serial, first.project->client.serial);

  // A name sticks to the session for later links to the same website, not to another one.
  ASSERT_TRUE(resolve("res-1", {{"loginHashOrSharedLink", "hash-a"}, {"collaboratorName", "Ann"}}).project);
  auto kept = resolve("res-1", {{"loginHashOrSharedLink", "hash-a"}});
  EXPECT_EQ(kept.project->collaboratorName, "(AI) Ann");
  auto moved = resolve("res-1", {{"loginHashOrSharedLink", "hash-b"}});
  EXPECT_EQ(moved.project->domain, "b.example");
  EXPECT_EQ(moved.project->collaboratorName, "(AI)");
  EXPECT_EQ(stores.projects.get("res-1")->domain, "b.example");
  // The presences left behind stay until dropped or swept.
  EXPECT_EQ(aiClients(*state, "a.example").size(), 2u);
}

TEST_F(McpProjectsDbTest, TwoSessionsShareTheCollaboratorAndCloseEndsItForBoth) {
  auto one = resolve("share-1", {{"loginHashOrSharedLink", "hash-a"}});
  auto two = resolve("share-2", {{"loginHashOrSharedLink", "hash-a"}});
  ASSERT_TRUE(one.project && two.project);
  EXPECT_EQ(one.project->client.serial, two.project->client.serial);
  EXPECT_EQ(aiClients(*state, "a.example").size(), 1u);

  auto closed = close("share-1");
  EXPECT_FALSE(closed.isError);
  EXPECT_EQ(textOf(closed), "Closed project 'a.example'");
  EXPECT_EQ(writeJson(*closed.structuredContent), R"({"domain":"a.example"})");
  EXPECT_FALSE(state->getWebsite("a.example"));
  EXPECT_FALSE(stores.projects.get("share-1"));

  // The other session is still bound; its next call registers a new collaborator.
  auto again = resolve("share-2");
  ASSERT_TRUE(again.project);
  EXPECT_NE(again.project->client.serial, one.project->client.serial);
  auto registered = aiClients(*state, "a.example");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].serial, again.project->client.serial);
}

TEST_F(McpProjectsDbTest, CloseWithAndWithoutALink) {
  for (int i = 0; i < 2; ++i) {
    auto nothing = close("close-1");
    EXPECT_FALSE(nothing.isError);
    EXPECT_FALSE(nothing.structuredContent);
    EXPECT_EQ(textOf(nothing), "No project is open");
  }

  LogCapture log;
  auto linked = close("close-2", {{"loginHashOrSharedLink", "hash-b"}});
  EXPECT_EQ(textOf(linked), "Closed project 'b.example'");
  EXPECT_FALSE(state->getWebsite("b.example"));
  EXPECT_FALSE(stores.projects.get("close-2"));
  EXPECT_TRUE(log.has("MCP client closed project: b.example"));

  // A link to another website moves the binding there and closes it; the first collaborator stays.
  ASSERT_FALSE(open("close-3", {{"loginHashOrSharedLink", "hash-a"}, {"collaboratorName", "Cy"}}).isError);
  EXPECT_EQ(textOf(close("close-3", {{"loginHashOrSharedLink", "hash-b"}})), "Closed project 'b.example'");
  EXPECT_FALSE(stores.projects.get("close-3"));
  EXPECT_EQ(aiClients(*state, "a.example").size(), 1u);
  auto bad = close("close-3", {{"loginHashOrSharedLink", "nope"}});
  EXPECT_TRUE(bad.isError);
  EXPECT_EQ(textOf(bad), "failed opening project: invalid login hash 'nope'");
}

TEST_F(McpProjectsDbTest, ClientGoneForgetsTheBindingButKeepsThePresence) {
  LogCapture log;
  ASSERT_TRUE(resolve("gone-1", {{"loginHashOrSharedLink", "hash-a"}}).project);
  mcpClientGone(*state, stores, "gone-1", "MCP client disconnected");
  EXPECT_FALSE(stores.projects.get("gone-1"));
  EXPECT_TRUE(log.has("MCP client disconnected, project: a.example"));
  EXPECT_EQ(aiClients(*state, "a.example").size(), 1u);
  EXPECT_TRUE(stores.presences.find("a.example", "(AI)"));

  size_t before = log.lines().size();
  mcpClientGone(*state, stores, "gone-1", "MCP client session timed out");
  EXPECT_EQ(log.lines().size(), before);
}
