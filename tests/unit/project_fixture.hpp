// A builder folder for tests: website folders with project databases made from the fixture
// schema (and seed), the configuration that points at it, and a packet capture.
#pragma once
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "server/config.hpp"
#include "server/data_layout.hpp"
#include "server/state.hpp"
#include "test_util.hpp"

namespace tandem::testutil {

// One of the SQL files under tests/fixtures.
inline std::string fixtureSql(const std::string& name) {
  // Appended in steps: GCC 12 misreads the bounds of a chained concatenation here.
  std::string path = TANDEM_SOURCE_DIR;
  path += "/tests/fixtures/";
  path += name;
  auto text = readFile(path);
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

// A fresh builder folder under /tmp, removed at the end of the scope.
class BuilderFixture {
 public:
  BuilderFixture() : dir_("tandem-builder") {}

  const std::string& root() const { return dir_.path; }
  std::vector<std::string> dataRoots() const { return {root() + "/data", root() + "/tdata"}; }

  // The website's folder under "data" with "dat/project.db" made from schema.sql, then seed.sql
  // when `seed`, then `extraSql`; returns the database path.
  std::string addWebsite(const std::string& domain, bool seed = true, const std::string& extraSql = "") {
    std::string path = getDBPath(domain, dataRoots());
    std::filesystem::create_directories(pathDir(path));
    std::filesystem::create_directories(getMediaPath(domain, dataRoots()));
    auto db = SqliteDb::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db) << path;
    if (!db) return path;
    EXPECT_TRUE(db->exec(fixtureSql("schema.sql")));
    if (seed) {
      EXPECT_TRUE(db->exec(fixtureSql("seed.sql")));
    }
    if (!extraSql.empty()) {
      EXPECT_TRUE(db->exec(extraSql));
    }
    return path;
  }
  // The website's media folder ("gallery").
  std::string galleryOf(const std::string& domain) const { return getMediaPath(domain, dataRoots()); }
  std::string dbOf(const std::string& domain) const { return getDBPath(domain, dataRoots()); }

  // A configuration whose BuilderPath is this folder.
  Config config(bool fullLog = false) const {
    Config c;
    c.host = "localhost";
    c.port = 1;
    c.builderPath = root();
    c.fullLog = fullLog;
    return c;
  }

 private:
  TempDir dir_;
};

// Every packet that sendToWebsite lets through on one State, while it lives.
class PacketCapture {
 public:
  struct Packet {
    std::string domain;
    Req req;
  };
  explicit PacketCapture(State& state) : state_(state) {
    state_.setPacketObserver([this](const std::string& domain, const Req& req) {
      std::scoped_lock l(lock_);
      packets_.push_back({domain, req});
    });
  }
  ~PacketCapture() { state_.setPacketObserver({}); }
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  std::vector<Packet> packets() {
    std::scoped_lock l(lock_);
    return packets_;
  }
  std::vector<Packet> take() {
    std::scoped_lock l(lock_);
    return std::exchange(packets_, {});
  }
  // The action types in the order sent.
  std::vector<std::string> actionTypes() {
    std::vector<std::string> out;
    for (auto& p : packets()) out.push_back(p.req.actionType);
    return out;
  }

 private:
  State& state_;
  std::mutex lock_;
  std::vector<Packet> packets_;
};

}  // namespace tandem::testutil
