// One database entry of "config.json" (the "Db" list).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace tandem {

using DBConnectionId = std::string;

struct DBConfig {
  DBConnectionId id;
  std::string driver;
  std::string host;
  int64_t port = 0;
  std::string socket;
  std::string user;
  std::string password;
  std::string database;
  std::string prefix;  // read and ignored
};

// The fields that read one entry (keys matched without regard to case).
std::vector<JsonField> dbConfigFields(DBConfig& out);

}  // namespace tandem
