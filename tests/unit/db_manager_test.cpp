/*
 * Runs DBManager and MysqlPool against a live database server that the fixture offers as server.
 * DBConfig entries go into a manager, getDb("local") opens or finds the pool for that id, and the
 * pool's query returns rows of optional strings in which NULL is nullopt. The tests pin down error
 * texts, which entry and transport are used, and when connections and prepared statements are
 * reused. One test stops and restarts the server and has to leave it running when it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/db_manager.hpp"
#include "mysql_fixture.hpp"

using namespace tandem;

namespace {

class DbManagerTest : public MysqlSuite {
 protected:
  static std::string userOf(MysqlPool& pool) {
    auto rows = pool.query("SELECT USER()", {});
    if (!rows) return "error: " + rows.error().text();
    return rows->empty() ? "no rows" : rows->front().at(0).value_or("NULL");
  }
};

TEST_F(DbManagerTest, OpenFailuresAreNotCached) {
  DBConfig other = server->socketConfig("other");
  DBConfig postgres = server->socketConfig();
  postgres.driver = "postgres";
  DBConfig noDriver = server->socketConfig();
  noDriver.driver = "";
  DBConfig oddDriver = postgres;
  oddDriver.driver = "my\asql\u200b";
  struct Case {
    std::vector<DBConfig> entries;
    std::string want;
  };
  const Case cases[] = {
      {{}, "no 'local' DB config"},
      {{other}, "no 'local' DB config"},
      {{postgres},
       "failed opening DB connection 'local': sql: unknown driver \"postgres\" (forgotten import?)"},
      {{noDriver},
       "failed opening DB connection 'local': sql: unknown driver \"\" (forgotten import?)"},
      {{oddDriver},
       "failed opening DB connection 'local': sql: unknown driver \"my\\asql\\u200b\" (forgotten import?)"},
  };
  for (const auto& c : cases) {
    DBManager man(c.entries);
    // The second call on the same manager must fail with the same words; a pool filed by the
    // failed first call would make it succeed.
    for (int call = 0; call < 2; ++call) {
      auto pool = man.getDb("local");
      ASSERT_FALSE(pool) << c.want;
      EXPECT_EQ(pool.error().text(), c.want) << "call " << call;
    }
  }
}

// A wrong password comes to light only when the first statement, the one that sets the encoding,
// needs a connection. The pool is already filed by then, so unlike an unknown driver this failure
// isn't repeated by getDb.
TEST_F(DbManagerTest, FailedEncodingKeepsThePoolAndHidesThePassword) {
  DBConfig wrong = server->socketConfig();
  wrong.password = "not-the-S3cret-pw";
  DBManager man({wrong});
  auto first = man.getDb("local");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(),
            "failed setting encoding for DB connection 'local': Error 1045 (28000): Access denied "
            "for user 'root'@'localhost' (using password: YES)");
  // The pool stays filed: the next call returns it and the statement reports the cause.
  auto second = man.getDb("local");
  ASSERT_TRUE(second) << second.error().text();
  auto rows = (*second)->query("SELECT 1", {});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().code(), 1045);
  EXPECT_EQ(rows.error().text().find(wrong.password), std::string::npos);
}

TEST_F(DbManagerTest, PicksSocketOverTcpAndKeepsLocalhostOnTcp) {
  DBConfig both = server->socketConfig();
  // A name under .invalid never resolves, so this entry can work only if the socket is taken and
  // host and port are ignored.
  both.host = "no-such-host.invalid";
  both.port = 1;
  // Its socket doesn't exist, so the "later entry wins" case would fail in getDb if the first
  // entry with the id were used.
  DBConfig broken = server->socketConfig();
  broken.socket = server->dir() + "/missing.sock";
  struct Case {
    std::string name;
    std::vector<DBConfig> entries;
    std::string wantUser;
  };
  const Case cases[] = {
      {"socket and host", {both}, "root@localhost"},
      {"localhost over TCP", {server->tcpConfig("localhost")}, "root@127.0.0.1"},
      {"empty host", {server->tcpConfig("")}, "root@127.0.0.1"},
      {"later entry wins", {broken, server->tcpConfig("127.0.0.1")}, "root@127.0.0.1"},
  };
  for (const auto& c : cases) {
    DBManager man(c.entries);
    auto pool = man.getDb("local");
    ASSERT_TRUE(pool) << c.name << ": " << pool.error().text();
    EXPECT_EQ(userOf(**pool), c.wantUser) << c.name;
    auto again = man.getDb("local");
    ASSERT_TRUE(again);
    // Equal pointers show that the second call handed out the filed pool and opened no other.
    EXPECT_EQ(again->get(), pool->get()) << c.name;
  }
}

TEST_F(DbManagerTest, QueriesBindParametersAndReadWholeValues) {
  DBManager man({server->socketConfig()});
  auto pool = man.getDb("local");
  ASSERT_TRUE(pool) << pool.error().text();
  MysqlPool& db = **pool;

  // Pasted into the statement, the quotes would change its meaning; bound as a parameter, the text
  // comes back unchanged.
  std::string hostile = "x' OR '1'='1";
  auto bound = db.query("SELECT ?, ? IS NULL, LENGTH(?)", {hostile, hostile, "h\xC3\xA9"});
  ASSERT_TRUE(bound) << bound.error().text();
  ASSERT_EQ(bound->size(), 1u);
  // The "0" says the bound text isn't NULL. The "3" is a length in bytes: h takes one and the
  // accented letter two.
  EXPECT_EQ(bound->front(), (SqlRow{hostile, "0", "3"}));

  // The first value is 10,000 bytes long and must arrive uncut. NULL and the empty string must
  // stay distinct, as nullopt and "".
  auto wide = db.query("SELECT REPEAT('ab', 5000), NULL, ''", {});
  ASSERT_TRUE(wide) << wide.error().text();
  ASSERT_EQ(wide->size(), 1u);
  std::string abs;
  for (int i = 0; i < 5000; ++i) abs += "ab";
  EXPECT_EQ(wide->front().at(0), abs);
  EXPECT_EQ(wide->front().at(1), std::nullopt);
  EXPECT_EQ(wide->front().at(2), std::optional<std::string>(""));

  // Stopping after maxRows leaves the connection usable for the next statement.
  auto first = db.query("SELECT seq FROM seq_1_to_1000", {}, 1);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().at(0), std::optional<std::string>("1"));
  auto next = db.query("SELECT COUNT(*) FROM seq_1_to_10", {});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->front().at(0), std::optional<std::string>("10"));

  // One placeholder and no argument: the mismatch is reported in the words of Go's database/sql.
  auto count = db.query("SELECT ?", {});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().text(), "sql: expected 1 arguments, got 0");
  auto syntax = db.query("SELEC 1", {});
  ASSERT_FALSE(syntax);
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // text begins with these words and leaves the rest of the server's message open.
  EXPECT_EQ(syntax.error().text().rfind("Error 1064 (42000): You have an error in your SQL", 0), 0u)
      << syntax.error().text();
}

TEST_F(DbManagerTest, AStatementThatReadsStaysPreparedAndOneThatWritesDoesNot) {
  // One caller at a time always gets the same idle connection back, so the session's count of
  // prepares tells which statements were prepared again.
  MysqlPool pool(server->socketConfig());
  // Returns the session's count of prepares, or -1 if it can't be read. Its own statement is
  // prepared on the first call and kept, so later calls don't raise the count they report.
  auto prepares = [&]() -> int {
    auto rows = pool.query(
        "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = ?",
        {"COM_STMT_PREPARE"});
    if (!rows || rows->empty() || !rows->front().at(0)) return -1;
    return std::stoi(*rows->front().at(0));
  };
  int before = prepares();
  ASSERT_GE(before, 1);
  for (int i = 0; i < 3; ++i) {
    auto rows = pool.query("SELECT ?", {std::to_string(i)});
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(rows->front().at(0), std::optional<std::string>(std::to_string(i)));
  }
  EXPECT_EQ(prepares(), before + 1);  // "SELECT ?" once; the count's own statement was kept
  // DO returns no rows and isn't kept, so two runs prepare twice and take the count from before +
  // 1 to before + 3.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.query("DO ?", {"1"}));
  EXPECT_EQ(prepares(), before + 3);
  // Rows left unread past maxRows: that statement is closed, and the next call prepares it anew.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.query("SELECT seq FROM seq_1_to_100 WHERE seq > ?", {"0"}, 1));
  EXPECT_EQ(prepares(), before + 5);
}

TEST_F(DbManagerTest, EveryConnectionAnnouncesUtf8mb4) {
  // A pool of its own never ran "SET NAMES": the connection itself asks for the encoding.
  MysqlPool pool(server->socketConfig());
  auto rows = pool.query("SELECT @@character_set_client, @@collation_connection", {});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->front(), (SqlRow{"utf8mb4", "utf8mb4_general_ci"}));
}

TEST_F(DbManagerTest, ServerDownAtFirstCallIsReachedOnceUp) {
  DBManager man({server->socketConfig()});
  // Nothing has connected yet, so getDb below is the first to find the server gone.
  ASSERT_TRUE(server->stop());
  auto down = man.getDb("local");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text().rfind("failed setting encoding for DB connection 'local': Error 2002 "
                                      "(HY000): Can't connect to local server through socket",
                                      0),
            0u)
      << down.error().text();
  ASSERT_TRUE(server->start());
  // The same manager must recover by itself: the failure while the server was down isn't
  // remembered as final.
  auto up = man.getDb("local");
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(userOf(**up), "root@localhost");

  // Pooled connections die with a restart; the next statement is retried on a fresh one.
  ASSERT_TRUE(server->stop());
  ASSERT_TRUE(server->start());
  EXPECT_EQ(userOf(**up), "root@localhost");
}

TEST_F(DbManagerTest, ManyCallersShareAtMostTwentyConnections) {
  DBManager man({server->socketConfig()});
  auto pool = man.getDb("local");
  ASSERT_TRUE(pool) << pool.error().text();
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 40; ++i)
    callers.emplace_back([&] {
      // The sleep holds a connection for 0.2 seconds, so the 40 callers overlap and one connection
      // can't be enough at once. Callers beyond the limit have to wait for a free connection; an
      // error instead would count as a failure.
      if (!(*pool)->query("SELECT SLEEP(0.2)", {})) ++failures;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures, 0);
  // Counts the connections still open after all callers are done, including the one asking. At
  // most 20 proves the limit, and at least 2 proves that the callers weren't simply queued on one
  // connection.
  auto open = (*pool)->query(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'root'", {});
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_LE(std::stoi(open->front().at(0).value_or("0")), 20);
  EXPECT_GE(std::stoi(open->front().at(0).value_or("0")), 2);
}

}  // namespace
