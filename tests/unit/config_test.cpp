/*
 * Checks loading of the JSON server configuration and the filter that picks out log lines not
 * worth printing. The config tests go through loadText, which puts a text in a file and hands its
 * path to loadConfig, so reading and parsing are tested together. Tables pair each text with the
 * exact error wanted, worded as Go's JSON decoder words it. The filter test needs no file: it puts
 * the same lines to two FilteredStderr objects, one of them set to keep everything.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "server/config.hpp"
#include "net/filtered_stderr.hpp"

using namespace tandem;

namespace {

// The process id in the folder name keeps test processes running side by side apart. Within one
// process each call overwrites the same config.json, so a text must be loaded before the next is
// written.
Result<Config> loadText(const std::string& text) {
  auto dir = std::filesystem::temp_directory_path() / ("tandem-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "config.json").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file; a named one could still hold the text in its buffer when loadConfig reads.
  std::ofstream(path) << text;
  return loadConfig(path);
}

}  // namespace

TEST(LoadConfig, ChecksInOrder) {
  struct Case {
    std::string text;
    std::string wantError;  // "" loads
  };
  // The entry with an empty host and port 0 has two faults and must report the host. Keys match in
  // any case, so "mcpport" and "MCPSESSIONTIMEOUT" load. A session timeout of 0 or 5 passes while
  // 4 is refused. A port must be written as a plain integer: 1e3 and 8080.0 fail although their
  // values are whole.
  const Case cases[] = {
      {R"({"Host":"h","Port":8080})", ""},
      {R"({"host":"h","port":8080,"mcpport":8081,"MCPSESSIONTIMEOUT":5})", ""},
      {R"({"Host":"h","Port":8080,"McpSessionTimeout":0})", ""},
      {R"({"Port":8080})", "valid host is required"},
      {R"({"Host":"h"})", "valid port is required"},
      {R"({"Host":"","Port":0})", "valid host is required"},
      {R"({"Host":"h","Port":8080,"McpPort":8080})", "MCP port must differ from service port"},
      {R"({"Host":"h","Port":8080,"McpSessionTimeout":4})", "MCP session timeout must be at least 5 seconds"},
      {R"({"Host":"h","Port":8080,"CertBundlePath":"/c"})",
       "both or none of certificate bundle path and private key path must be set"},
      {R"({"Host":"h","Port":8080,"CertBundlePath":"/c","PrivateKeyPath":"/k"})", ""},
      {R"({"Host":"h","Port":-1})", "json: cannot unmarshal number -1 into Go struct field Config.Port of type uint64"},
      {R"({"Host":"h","Port":"8080"})", "json: cannot unmarshal string into Go struct field Config.Port of type uint64"},
      {R"({"Host":"h","Port":8080.5})", "json: cannot unmarshal number 8080.5 into Go struct field Config.Port of type uint64"},
      {R"({"Host":"h","Port":1e3})", "json: cannot unmarshal number 1e3 into Go struct field Config.Port of type uint64"},
      {R"({"Host":"h","Port":8080.0})", "json: cannot unmarshal number 8080.0 into Go struct field Config.Port of type uint64"},
      {R"({"Host":"h",})", "invalid character '}' looking for beginning of object key string"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto cfg = loadText(c.text);
    if (c.wantError.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() isn't called
      // on a config that loaded.
      EXPECT_TRUE(cfg) << c.text << ": " << cfg.error().text();
    } else {
      ASSERT_FALSE(cfg) << c.text;
      EXPECT_EQ(cfg.error().text(), c.wantError) << c.text;
    }
  }
}

// Two Db entries may share an id: both are kept, in the order of the text, and choosing between
// them is left to the user of the list.
TEST(LoadConfig, DefaultsAndDbEntries) {
  auto cfg = loadText(R"({"Host":"h","Port":1,"Db":[{"id":"local","DRIVER":"mysql","Port":3307,
    "Socket":"/s"},{"Id":"local","Driver":"mysql","Host":"db"}],"FullLog":true})");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->user, "www-data");
  EXPECT_EQ(cfg->group, "www-data");
  EXPECT_TRUE(cfg->fullLog);
  ASSERT_EQ(cfg->db.size(), 2u);
  EXPECT_EQ(cfg->db[0].id, "local");
  EXPECT_EQ(cfg->db[0].port, 3307);
  EXPECT_EQ(cfg->db[1].host, "db");
  // With a User but no Group the group follows the user, "svc" here, instead of the "www-data"
  // seen above.
  auto grouped = loadText(R"({"Host":"h","Port":1,"User":"svc"})");
  ASSERT_TRUE(grouped);
  EXPECT_EQ(grouped->group, "svc");
}

// Errors inside the Db list name the field by its path from the top, and the first error in the
// text wins wherever it lies, as Go's decoder reports them.
TEST(LoadConfig, DbEntryErrorsInGoWords) {
  struct Case {
    std::string db;
    std::string wantError;
  };
  // A wrong value inside an entry is reported against DBConfig, a wrong entry or list against
  // Config. The path carries no index: the bad port of the second entry still reads Db.Port. The
  // number itself is quoted for integer fields (3306.5 into Port), but not where a string or an
  // entry belongs (5 into Host).
  const Case cases[] = {
      {R"("Db":[{"Port":"3306"}])",
       "json: cannot unmarshal string into Go struct field DBConfig.Db.Port of type int"},
      {R"("Db":[{},{"port":3306.5}])",
       "json: cannot unmarshal number 3306.5 into Go struct field DBConfig.Db.Port of type int"},
      {R"("Db":[{"Port":1e3}])", "json: cannot unmarshal number 1e3 into Go struct field DBConfig.Db.Port of type int"},
      {R"("Db":[{"Host":5}])", "json: cannot unmarshal number into Go struct field DBConfig.Db.Host of type string"},
      {R"("Db":[5])", "json: cannot unmarshal number into Go struct field Config.Db of type db.DBConfig"},
      {R"("Db":["x"])", "json: cannot unmarshal string into Go struct field Config.Db of type db.DBConfig"},
      {R"("Db":{})", "json: cannot unmarshal object into Go struct field Config.Db of type []db.DBConfig"},
      {R"("Db":[{"Host":5}],"AdminPort":"x")",
       "json: cannot unmarshal number into Go struct field DBConfig.Db.Host of type string"},
      {R"("AdminPort":"x","Db":[{"Host":5}])",
       "json: cannot unmarshal string into Go struct field Config.AdminPort of type uint64"},
  };
  for (const auto& c : cases) {
    auto cfg = loadText(R"({"Host":"h","Port":1,)" + c.db + "}");
    ASSERT_FALSE(cfg) << c.db;
    EXPECT_EQ(cfg.error().text(), c.wantError) << c.db;
  }
  // A null element is an empty entry; a null list, or a second spelling of the key, starts over.
  auto cfg = loadText(R"({"Host":"h","Port":1,"Db":[null,{"Id":"a"}]})");
  ASSERT_TRUE(cfg) << cfg.error().text();
  ASSERT_EQ(cfg->db.size(), 2u);
  EXPECT_EQ(cfg->db[0].id, "");
  EXPECT_EQ(cfg->db[1].id, "a");
  cfg = loadText(R"({"Host":"h","Port":1,"Db":[{"Id":"a"}],"DB":null})");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_TRUE(cfg->db.empty());
  // Two entries under "Db", then one under "DB": a size of 1 proves that the later list replaces
  // the earlier one and leaves no entry of it behind.
  cfg = loadText(R"({"Host":"h","Port":1,"Db":[{"Id":"a"},{}],"DB":[{"Id":"b"}]})");
  ASSERT_TRUE(cfg) << cfg.error().text();
  ASSERT_EQ(cfg->db.size(), 1u);
  EXPECT_EQ(cfg->db[0].id, "b");
}

TEST(FilteredStderr, DropsOnlyHandshakeNoise) {
  struct Case {
    const char* line;
    bool dropped;
  };
  // Blanks around a line and a missing newline make no difference. The handshake prefix alone
  // isn't enough, since the bad certificate line is kept, and neither is a reset connection
  // outside a handshake. The preface error is recognised with other text before and after it.
  const Case cases[] = {
      {"http: TLS handshake error from 1.2.3.4:5: EOF\n", true},
      {"  http: TLS handshake error from 1.2.3.4:5: connection reset by peer  \n", true},
      {"http: TLS handshake error from 1.2.3.4:5: tls: no cipher suite supported by both client and server; x", true},
      {"http: TLS handshake error from 1.2.3.4:5: remote error: tls: bad certificate\n", false},
      {"http: read tcp 1.2.3.4:5: connection reset by peer\n", false},
      {"x server: error reading preface from client 1.2.3.4: bogus greeting \"GET\"", true},
      {"http: panic serving 1.2.3.4:5: boom\n", false},
  };
  FilteredStderr quiet(false), full(true);
  for (const auto& c : cases) {
    EXPECT_EQ(quiet.drops(c.line), c.dropped) << c.line;
    EXPECT_FALSE(full.drops(c.line)) << c.line;
  }
}
