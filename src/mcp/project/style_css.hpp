// Style-to-CSS completion of element data and the repair of stored element styles.
#pragma once
#include <string>

#include "base/sqlite.hpp"

namespace tandem {

// Rewrites the stored element data of the database whose style CSS is incomplete, once per
// database file and process; its outcome never stops the caller.
void mcpRepairStoredElementStyles(SqliteDb& db, const std::string& path);

}  // namespace tandem
