#include "mcp/project/style_css.hpp"

namespace tandem {

void mcpRepairStoredElementStyles(SqliteDb&, const std::string&) {}

}  // namespace tandem
