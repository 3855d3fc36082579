// The project database of one tool call: found by the website's domain, set up for writing, and
// its stored element styles repaired once per file and process.
#pragma once
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace tandem {

class State;

// The project database of the domain, set up with prepareProjectDB, the stored styles repaired
// once. Errors: those of mcpProjectDBPath unchanged, "failed opening DB '<path>': <cause>", and
// those of prepareProjectDB unchanged. The handle closes at the end of the caller's scope.
Result<SqliteDb> openMcpProjectDB(State& state, std::string_view domain);

}  // namespace tandem
