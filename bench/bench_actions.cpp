// Measures "add" actions per second into one website's project database, each one opened, set up,
// written, compacted and closed as a builder client's action is.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "server/state.hpp"

using namespace tandem;

namespace {

// Returns 1 so that main can write `return die(...)`; the message goes to stderr, which leaves
// stdout to the result line.
int die(const std::string& what) {
  std::fprintf(stderr, "bench-actions: %s\n", what.c_str());
  return 1;
}

// Seeds the database and adds `count` elements under the body in one transaction.
Status seed(const std::string& sourceDir, const std::string& dbPath, int count) {
  // SQLITE_OPEN_CREATE makes the file but not its directories, so the caller creates those first.
  auto db = SqliteDb::open(dbPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return fail(db.error());
  // The order matters: the schema has to exist before seed.sql and the inserts below can fill it.
  for (const char* name : {"schema.sql", "seed.sql"}) {
    auto sql = readFile(sourceDir + "/tests/fixtures/" + name);
    if (!sql) return fail(sql.error());
    if (auto r = db->exec(*sql); !r) return r;
  }
  // Without this BEGIN SQLite would commit each insert on its own, which makes large counts slow.
  if (auto r = db->exec("BEGIN"); !r) return r;
  for (int i = 0; i < count; ++i) {
    // The last two placeholders take i + 2 and the JSON blob: a count of 3 gives seed-0 to seed-2
    // the numbers 2, 3 and 4.
    auto r = db->exec(
        "INSERT INTO elements VALUES (?, 'home', 'home-body', NULL, 0, 'TextElement', NULL, ?, ?)",
        {fmt::format("seed-{}", i), int64_t{i + 2},
         SqlBlob{R"({"content":{"text":{"en":"Lorem ipsum dolor sit amet, consectetur adipiscing"}},"height":"auto","name":"Text","width":"100%","x":0,"y":0})"}});
    if (!r) return fail(r.error());
  }
  return db->exec("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return die("usage: bench_actions SOURCE_DIR ELEMENTS ADDS");
  std::string sourceDir = argv[1];
  int elements = std::atoi(argv[2]);
  int adds = std::atoi(argv[3]);

  // mkdtemp overwrites the six X in place, so this must be a writable array.
  char tmpl[] = "/tmp/tandem-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return die("mkdtemp failed");
  std::string root = tmpl;
  std::string dbPath = root + "/data/e/x/example.org/dat/project.db";
  std::filesystem::create_directories(pathDir(dbPath));
  if (auto r = seed(sourceDir, dbPath, elements); !r) return die(r.error().text());

  Config config;
  config.builderPath = root;
  State state(config);
  state.addMcpClient("example.org", "Bench");
  auto client = std::make_shared<Client>();
  client->id = 99;
  client->website = "example.org";

  // Seeding and the State setup are done by now, so neither counts in the time.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < adds; ++i) {
    Req req;
    req.domain = "example.org";
    req.pageId = "home";
    req.actionType = "add";
    // Doubled braces are fmt's escape for literal ones; only the lone {} takes i, giving each add
    // its own id.
    req.data = fmt::format(
        R"({{"id":"bench-{}","class":"TextElement","parentId":"home-body","content":{{"text":{{"en":"Hello"}}}},"x":0,"y":0}})",
        i);
    // The first error ends the run, so a printed rate covers only adds that reported none.
    auto outcome = state.handleAction(client, req);
    if (outcome.error) return die(outcome.error->text());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto size = std::filesystem::file_size(dbPath);
  // For example, 500 adds in 2 s print as 250.0 adds/s and 4.00 ms each.
  std::printf("%d elements (%.1f MB file): %d adds in %.2f s = %.1f adds/s (%.2f ms each)\n",
              elements, static_cast<double>(size) / 1e6, adds, seconds, adds / seconds,
              seconds * 1000 / adds);
  std::filesystem::remove_all(root);
  return 0;
}
