/*
 * Exercises State, the register of who is connected to which website. Builders enter through
 * addClient, which checks their login hash in a MySQL auth table, while AI collaborators enter
 * through addMcpClient without a login hash. Both kinds draw ids from their website's counter, and
 * the website lasts until the last of them is removed. The StateTest cases share one database
 * server and its rows, but each builds its own State; the plain tests need no database and cover
 * leaving, limits and settings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "mysql_fixture.hpp"
#include "server/state.hpp"

using namespace tandem;

namespace {

// These tables repeat the values State may draw from, so a value added there must be added here
// too. An array size larger than its list would leave empty entries, and inTable would then accept
// an empty string.
constexpr std::array<std::string_view, 13> adjectives = {
    "Better", "Careful", "Clever", "Fast",  "Famous", "Gifted", "Helpful",
    "Important", "Powerful", "Snappy", "Jumpy", "Tender", "Vast"};
constexpr std::array<std::string_view, 17> animals = {
    "Albatross", "Alligator", "Alpaca", "Ant",    "Antelope", "Armadillo", "Badger", "Bat", "Bear",
    "Beaver",    "Bee",       "Beetle", "Boar",   "Bobcat",   "Buffalo",   "Butterfly", "Walrus"};
constexpr std::array<std::string_view, 14> colors = {
    "#000000", "#FA5B65", "#F68C14", "#61B9FF", "#62CD47", "#7A4CD6", "#D24B69",
    "#A6A6A6", "#EB1E2A", "#F26518", "#2196F3", "#5833A4", "#489335", "#85001D"};

template <size_t N>
bool inTable(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// Splits at the first blank: "Fast Bee" gives Fast and Bee. A second blank would land in the
// animal and fail the lookup, and a name without a blank is refused before substr is reached.
bool isRandomName(const std::string& name) {
  auto blank = name.find(' ');
  return blank != std::string::npos && inTable(adjectives, name.substr(0, blank)) &&
         inTable(animals, name.substr(blank + 1));
}

Client builderClient(const std::string& website, const std::string& lh, const std::string& name = "") {
  Client c;
  c.website = website;
  c.lh = lh;
  c.name = name;
  return c;
}

class StateTest : public MysqlSuite {
 protected:
  static void SetUpTestSuite() {
    startServer({
        {"hash-a", "a.example", "a.example"},
        {"hash-b", "b.example", "b.example"},
        {"MixedCase", "a.example", "a.example"},
        // Twins under the table's collation; each is found by its own bytes.
        {"twin-hash", "a.example", "a.example"},
        {"TWIN-HASH", "b.example", "b.example"},
        {"twin-hash ", "b.example", "b.example"},
    });
  }

  // Reads server, so it may be called only after SetUpTestSuite has started it.
  static Config configWithDb() {
    Config c;
    c.host = "localhost";
    c.port = 1;
    c.builderPath = "/srv/builder";
    c.db = {server->socketConfig()};
    return c;
  }
};

TEST_F(StateTest, JoinChecksTheLoginHashAgainstTheAuthTable) {
  State state(configWithDb());
  struct Case {
    std::string website;
    std::string lh;
    std::string want;  // empty: accepted
  };
  // A hash must match byte for byte, not only under the collation. When just the case differs, the
  // message still compares websites and so can show two equal names. Quotes in a hash are looked
  // up as plain characters and find no row.
  const Case cases[] = {
      {"a.example", "hash-a", ""},
      {"a.example", "MixedCase", ""},
      {"a.example", "no-such-hash", "client validation failed: not logged in"},
      {"a.example", "hash-b", "client validation failed: wrong website: 'a.example' != 'b.example'"},
      // The table's collation finds the row; the byte comparison refuses it.
      {"a.example", "HASH-A", "client validation failed: wrong website: 'a.example' != 'a.example'"},
      {"a.example", "mixedcase", "client validation failed: wrong website: 'a.example' != 'a.example'"},
      {"a.example", "", "client validation failed: not logged in"},
      {"a.example", "x' OR '1'='1", "client validation failed: not logged in"},
      {"a.example", "twin-hash", ""},
      {"b.example", "TWIN-HASH", ""},
      {"b.example", "twin-hash ", ""},
      {"a.example", "Twin-Hash", "client validation failed: wrong website: 'a.example' != 'a.example'"},
  };
  for (const auto& c : cases) {
    auto added = state.addClient(builderClient(c.website, c.lh));
    if (c.want.empty()) {
      ASSERT_TRUE(added) << c.lh << ": " << added.error().text();
      // Each accepted client leaves again, so the check after the loop can find the website gone;
      // a refused join must not have created it either.
      state.removeClient(*added);
    } else {
      ASSERT_FALSE(added) << c.lh;
      EXPECT_EQ(added.error().text(), c.want);
    }
  }
  EXPECT_FALSE(state.getWebsite("a.example"));
}

TEST_F(StateTest, AnAuthRowWithNullColumnsIsAScanFailure) {
  // The row stays in the shared table for the rest of the suite, so it uses a hash of its own. Its
  // login_hash is not NULL, so the row is found and the failure comes from reading domain, index 1
  // counted from 0.
  ASSERT_TRUE(server->exec("INSERT INTO `auth` (`login_hash`, `domain`, `base_domain`) VALUES ('null-domain', NULL, NULL)"));
  State state(configWithDb());
  auto added = state.validateClient(builderClient("a.example", "null-domain"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(),
            "scan failed: sql: Scan error on column index 1, name \"domain\": converting NULL to string is unsupported");
}

TEST_F(StateTest, AnEmptyHashIsLookedUpLikeAnyOther) {
  Config noDb = configWithDb();
  noDb.db.clear();
  State state(noDb);
  // Without a database both hashes must end in the same error; an empty hash refused ahead of the
  // lookup would give another text.
  for (std::string lh : {"", "hash-a"}) {
    auto refused = state.validateClient(builderClient("a.example", lh));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "no DB: no 'local' DB config") << lh;
  }
}

TEST_F(StateTest, IdsNumberBothKindsAndRestartOnceAllLeft) {
  State state(configWithDb());
  auto builder = state.addClient(builderClient("a.example", "hash-a", "Ada"));
  ASSERT_TRUE(builder) << builder.error().text();
  Client ai = state.addMcpClient("a.example", "Agent Smith");
  EXPECT_EQ(builder->id, 1);
  EXPECT_EQ(ai.id, 2);
  EXPECT_TRUE(ai.isAi);
  EXPECT_EQ(ai.name, "Agent Smith");
  EXPECT_TRUE(ai.lh.empty());
  EXPECT_EQ(ai.website, "a.example");

  // Another website counts on its own.
  Client other = state.addMcpClient("b.example", "");
  EXPECT_EQ(other.id, 1);
  EXPECT_EQ(other.name, "");

  auto site = state.getWebsite("a.example");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->domain, "a.example");
  // The one counter has reached 2, though each kind is kept in a collection of its own with one
  // entry.
  EXPECT_EQ(site->lastId, 2);
  EXPECT_EQ(site->clients.size(), 1u);
  EXPECT_EQ(site->mcpClients.size(), 1u);

  state.removeClient(*builder);
  EXPECT_TRUE(state.getWebsite("a.example"));  // the AI collaborator is still there
  state.removeMcpClient(ai);
  EXPECT_FALSE(state.getWebsite("a.example"));
  // Removing what is gone does nothing.
  state.removeClient(*builder);
  state.removeMcpClient(ai);

  // The counter went with the website, so numbering starts at 1 and not at 3.
  auto again = state.addClient(builderClient("a.example", "hash-a"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->id, 1);
}

TEST_F(StateTest, NamesAndColoursComeFromTheTables) {
  State state(configWithDb());
  std::set<std::string> seenColors;
  // Nobody is removed in this loop, so 90 clients end up sharing 14 colours and repeats must be
  // allowed.
  for (int i = 0; i < 30; ++i) {
    auto anonymous = state.addClient(builderClient("a.example", "hash-a"));
    ASSERT_TRUE(anonymous) << anonymous.error().text();
    EXPECT_TRUE(isRandomName(anonymous->name)) << anonymous->name;
    EXPECT_TRUE(inTable(colors, anonymous->color)) << anonymous->color;
    seenColors.insert(anonymous->color);

    Client named = builderClient("a.example", "hash-a", "Grace");
    // This colour is not in the table, so finding a table colour afterwards proves that the
    // client's own was replaced.
    named.color = "#123456";
    auto kept = state.addClient(named);
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(kept->name, "Grace");
    EXPECT_TRUE(inTable(colors, kept->color)) << kept->color;

    EXPECT_TRUE(inTable(colors, state.addMcpClient("a.example", "Bot").color));
  }
  EXPECT_GT(seenColors.size(), 1u);
  EXPECT_TRUE(isRandomName(randomName()));
}

TEST(StateMcpClients, LeaveGoesOutBeforeTheRegistrationEnds) {
  Config c;
  c.builderPath = "/srv/builder";
  // The gate is asked as the packet goes out: it sees who is registered at that moment.
  State* self = nullptr;
  // Off while the two clients are added, so only gate calls made during a leave are recorded.
  bool watching = false;
  std::vector<size_t> registeredWhenSent;
  // The hook needs the State it is being passed to, so it reaches it through self, which is set
  // after construction. Until watching is true it returns before touching self.
  State state(c, StateHooks{[&](const std::string& domain) {
                if (!watching) return false;
                auto site = self->getWebsite(domain);
                registeredWhenSent.push_back(site ? site->mcpClients.size() : 0);
                return false;
              }});
  self = &state;
  Client ai = state.addMcpClient("a.example", "(AI) Agent");
  Client other = state.addMcpClient("a.example", "(AI) Other");
  watching = true;
  state.mcpClientLeave(ai);
  // The gate is asked once, with both clients still registered. The braces make one element of
  // value 2, not two elements.
  EXPECT_EQ(registeredWhenSent, std::vector<size_t>{2});
  EXPECT_EQ(state.getWebsite("a.example")->mcpClients.size(), 1u);
  // A record that is not registered (any more) removes nobody.
  state.mcpClientLeave(ai);
  // Differs from other only in its serial, so a match on website and id alone would wrongly remove
  // other here.
  Client stale = other;
  stale.serial += 1000;
  state.mcpClientLeave(stale);
  EXPECT_EQ(state.getWebsite("a.example")->mcpClients.size(), 1u);
  state.mcpClientLeave(other);
  EXPECT_FALSE(state.getWebsite("a.example"));
}

TEST(StateLimits, DefaultsAndBounds) {
  struct Case {
    uint64_t sizeMb;
    uint64_t rate;
    int64_t wantMedia;
    int64_t wantBody;
    int64_t wantRate;
  };
  // Zero selects the defaults, 30 MiB and 180. The body limits fit four thirds of the media limit
  // plus 1 MiB, but at least 32 MiB: 24 gives 33 MiB, while 23 gives about 31.7 and is raised to
  // 32. The rate 181 shows that 180 is no ceiling.
  const Case cases[] = {
      {0, 0, 31457280, 42991616, 180},
      {10, 5, 10485760, 33554432, 5},
      {23, 1, 24117248, 33554432, 1},
      {24, 181, 25165824, 34603008, 181},
      // Read as signed, the largest unsigned value is below 1 and selects the defaults.
      {UINT64_MAX, UINT64_MAX, 31457280, 42991616, 180},
  };
  for (const auto& c : cases) {
    Config config;
    config.maxMediaFileDownloadSize = c.sizeMb;
    config.maxMediaFileDownloadsPerMinute = c.rate;
    State state(config);
    EXPECT_EQ(state.mediaDownloadLimit(), c.wantMedia) << c.sizeMb;
    EXPECT_EQ(state.requestBodyLimit(), c.wantBody) << c.sizeMb;
    EXPECT_EQ(state.mediaDownloadsPerMinute(), c.wantRate) << c.rate;
  }
  // Sizes whose byte count would overflow stay positive.
  for (uint64_t huge : {uint64_t{1} << 62, uint64_t{INT64_MAX}}) {
    Config config;
    config.maxMediaFileDownloadSize = huge;
    State state(config);
    // 2^62 MiB is far past 64 bits. A limit above the default shows that the size neither wrapped
    // to a negative value nor fell back to 30 MiB.
    EXPECT_GT(state.mediaDownloadLimit(), 31457280) << huge;
    EXPECT_GT(state.requestBodyLimit(), state.mediaDownloadLimit()) << huge;
  }
}

TEST(StateSettings, PathsAndCopies) {
  Config config;
  config.builderPath = "/srv/builder/";
  config.user = "web";
  config.group = "staff";
  config.fullLog = true;
  State state(config);
  // Joining must not double the slash that ends the configured path, while builderPath itself
  // keeps it.
  EXPECT_EQ(state.dataPath, (std::vector<std::string>{"/srv/builder/data", "/srv/builder/tdata"}));
  EXPECT_EQ(state.builderPath, "/srv/builder/");
  EXPECT_EQ(state.serviceUser, "web");
  EXPECT_EQ(state.serviceGroup, "staff");
  EXPECT_TRUE(state.fullLog);
  // Nothing in config was set for this, so 600 seconds is the default.
  EXPECT_EQ(state.assetsCache, std::chrono::seconds(600));
}

}  // namespace
