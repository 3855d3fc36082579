#include "mcp/project/project_db.hpp"

#include "mcp/project/style_css.hpp"
#include "mcp/projects.hpp"
#include "server/element_store.hpp"

namespace tandem {

Result<SqliteDb> openMcpProjectDB(State& state, std::string_view domain) {
  auto path = mcpProjectDBPath(state, domain);
  if (!path) return fail(path.error());
  auto db = SqliteDb::open(*path);
  if (!db) return fail(wrapf(db.error(), "failed opening DB '{}'", *path));
  if (auto prepared = prepareProjectDB(*db); !prepared) return fail(prepared.error());
  mcpRepairStoredElementStyles(*db, *path);
  return std::move(*db);
}

}  // namespace tandem
