// A website for the page tool tests: its builder folder, a State over it, the packets sent to it
// and small readers of its tables.
#pragma once
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "project_fixture.hpp"

namespace tandem::testutil {

class PageSite {
 public:
  static constexpr char domain[] = "pages.test";

  explicit PageSite(const std::string& extraSql = "", bool seed = true)
      : path_(builder_.addWebsite(domain, seed, extraSql)), state_(builder_.config()), packets_(state_) {}

  State& state() { return state_; }
  PacketCapture& packets() { return packets_; }
  SqliteDb db() {
    auto db = SqliteDb::open(path_);
    EXPECT_TRUE(db) << path_;
    return std::move(*db);
  }
  // The rows of a query, each as its columns joined by "|" (NULL as "NULL").
  std::vector<std::string> rows(const std::string& sql) {
    auto handle = db();
    auto stmt = handle.query(sql, {});
    EXPECT_TRUE(stmt) << sql;
    std::vector<std::string> out;
    if (!stmt) return out;
    for (;;) {
      auto more = stmt->step();
      EXPECT_TRUE(more) << sql;
      if (!more || !*more) break;
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt->handle()); ++i) {
        if (i) row += '|';
        row += stmt->columnIsNull(i) ? std::string("NULL") : stmt->columnText(i);
      }
      out.push_back(std::move(row));
    }
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? std::string("<none>") : r.front();
  }
  void exec(const std::string& sql) {
    auto handle = db();
    EXPECT_TRUE(handle.exec(sql)) << sql;
  }

 private:
  BuilderFixture builder_;
  std::string path_;
  State state_;
  PacketCapture packets_;
};

// Arguments of a call, written as JSON (numbers become doubles, as a call's arguments do).
inline Json arguments(std::string_view text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(Json::object());
}

// Runs `a` and `b` on two threads released together, and waits for both.
template <class A, class B>
void atOnce(A&& a, B&& b) {
  std::latch start(2);
  std::thread first([&] {
    start.arrive_and_wait();
    a();
  });
  std::thread second([&] {
    start.arrive_and_wait();
    b();
  });
  first.join();
  second.join();
}

}  // namespace tandem::testutil
