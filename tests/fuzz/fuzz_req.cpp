// Fuzzes the packet decoder and, for edit actions, one action on a scratch project database.
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "server/actions.hpp"
#include "server/data_layout.hpp"
#include "server/req.hpp"
#include "server/state.hpp"

namespace tandem {
namespace {

constexpr std::string_view fuzzDomain = "example.org";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fuzz_req: %s\n", what.c_str());
  abort();
}

// The scratch website, made once per process: its database is rebuilt from the pristine bytes
// before every action, so each input runs on the same data and a crash replays alone.
struct Scratch {
  std::string root;
  std::string dbPath;
  std::string pristine;
  std::unique_ptr<State> state;
  std::shared_ptr<Client> client;

  Scratch() {
    char tmpl[] = "/tmp/tandem-fuzz-req-XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp failed");
    root = tmpl;
    dbPath = root + "/data/e/x/" + std::string(fuzzDomain) + "/dat/project.db";
    std::filesystem::create_directories(pathDir(dbPath));
    {
      auto db = SqliteDb::open(dbPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      if (!db) die(db.error().text());
      for (const char* name : {"schema.sql", "seed.sql"}) {
        auto sql = readFile(std::string(TANDEM_SOURCE_DIR) + "/tests/fixtures/" + name);
        if (!sql) die(sql.error().text());
        if (auto r = db->exec(*sql); !r) die(r.error().text());
      }
    }
    auto bytes = readFile(dbPath);
    if (!bytes) die(bytes.error().text());
    pristine = *bytes;

    Config config;
    config.builderPath = root;
    state = std::make_unique<State>(config);
    if (getDBPath(fuzzDomain, state->dataPath) != dbPath) die("unexpected database path");
    state->addMcpClient(std::string(fuzzDomain), "Fuzz");
    client = std::make_shared<Client>();
    client->id = 99;
    client->website = std::string(fuzzDomain);
  }

  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  void restore() {
    std::error_code ignored;
    for (const char* suffix : {"-journal", "-wal", "-shm"})
      std::filesystem::remove(dbPath + suffix, ignored);
    std::ofstream out(dbPath, std::ios::binary | std::ios::trunc);
    out.write(pristine.data(), static_cast<std::streamsize>(pristine.size()));
    if (!out.flush()) die("cannot restore " + dbPath);
  }
};

}  // namespace
}  // namespace tandem

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tandem;
  static Scratch scratch;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = decodeReq(text);
  // Where the one-pass reader answers, the general decoder must give the same packet.
  if (auto simple = decodeSimpleReq(text)) {
    auto general = decodeGeneralReq(text);
    if (!general || simple->domain != general->domain || simple->lh != general->lh ||
        simple->pageId != general->pageId || simple->actionType != general->actionType ||
        simple->data != general->data || simple->relay != general->relay)
      die("the one-pass packet reader disagrees with the general decoder");
  }
  if (!req || !isEditAction(req->actionType)) return 0;
  encodeReq(*req);
  scratch.restore();
  handleAction(*scratch.state, scratch.client, *req);
  return 0;
}
