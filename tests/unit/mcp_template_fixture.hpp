// A template collection for tests, built in a builder folder: categories, template folders with
// project databases made from the fixture schema, tags and galleries.
#pragma once
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "project_fixture.hpp"
#include "test_util.hpp"

namespace tandem::testutil {

// Makes <builder>/templates/<category>/<name>/project.db from schema.sql and `sql`; returns the
// template's folder.
inline std::string addTemplate(const std::string& builderRoot, const std::string& category, const std::string& name,
                               const std::string& sql = "") {
  std::string dir = builderRoot + "/templates/" + category + "/" + name;
  std::filesystem::create_directories(dir);
  auto db = SqliteDb::open(dir + "/project.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db) << dir;
  if (!db) return dir;
  EXPECT_TRUE(db->exec(fixtureSql("schema.sql")));
  if (!sql.empty()) {
    EXPECT_TRUE(db->exec(sql)) << sql;
  }
  return dir;
}

// An options row as SQL.
inline std::string optionSql(const std::string& key, const std::string& value) {
  auto quote = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  return "INSERT INTO `options` (`key`, `value`) VALUES (" + quote(key) + ", " + quote(value) + ");";
}

}  // namespace tandem::testutil
