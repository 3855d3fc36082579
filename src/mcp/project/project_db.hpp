// The project database of one tool call: found by the website's domain, set up for writing, and
// its stored element styles repaired once per file and process.
#pragma once
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "server/data_layout.hpp"
#include "server/state.hpp"
#include "server/website_writers.hpp"

namespace tandem {

// The project database of the domain, set up with prepareProjectDB, the stored styles repaired
// once. Errors: those of mcpProjectDBPath unchanged, a file that cannot be opened as the set-up's
// first statement words it, and those of prepareProjectDB unchanged. The handle closes at the
// end of the caller's scope.
Result<SqliteDb> openMcpProjectDB(State& state, std::string_view domain);
// The project database of the domain as it is, without the set-up: a read's handle of its own.
// Errors: those of mcpProjectDBPath unchanged and "select failed: <cause>" for a file that cannot
// be opened.
Result<SqliteDb> openMcpProjectDBToRead(State& state, std::string_view domain);

// What a tool write is counted as in its website's write queue. What the call holds itself (a
// tree to add, a file to put) is not counted: it is held whether the write waits or not, bounded
// by the request size and the connection limits, and counting it would refuse writes of the
// allowed size whenever a few of them arrive at once.
inline constexpr size_t mcpWriteBytes = 4096;

// Runs `write` (returning a Result or a Status) on the writer of the domain's project database and
// waits for it: the tool's checks, its writes and the packets that tell of them then never meet
// another writer of the website, and its packets keep their place among the builders' relays.
// Called again from inside `write` for the same website, it runs at once.
template <class F>
auto mcpProjectWrite(State& state, std::string_view domain, F&& write) {
  return state.writers.run(getDBPath(domain, state.dataPath), mcpWriteBytes, write);
}

}  // namespace tandem
