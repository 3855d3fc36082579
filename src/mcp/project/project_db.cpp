#include "mcp/project/project_db.hpp"

#include "mcp/project/style_css.hpp"
#include "mcp/projects.hpp"
#include "server/element_store.hpp"

namespace tandem {

Result<SqliteDb> openMcpProjectDBToRead(State& state, std::string_view domain) {
  auto path = mcpProjectDBPath(state, domain);
  if (!path) return fail(path.error());
  auto db = SqliteDb::open(*path);
  // The file is first reached by the read's first statement, a select, whose words a failure
  // takes (a directory or a file that is no database).
  if (!db) return fail(wrapf(db.error(), "select failed"));
  return std::move(*db);
}

Result<SqliteDb> openMcpProjectDB(State& state, std::string_view domain) {
  auto path = mcpProjectDBPath(state, domain);
  if (!path) return fail(path.error());
  auto db = SqliteDb::open(*path);
  // The file is first reached by the set-up's first statement, whose words a failure takes.
  if (!db) return fail(wrapf(db.error(), "failed setting 'journal_mode'"));
  if (auto prepared = prepareProjectDB(*db); !prepared) return fail(prepared.error());
  if (!mcpStoredElementStylesRepaired(*path)) {
    // On the website's writer, on a handle of its own that waits as the writer's do.
    (void)mcpProjectWrite(state, domain, [&]() -> Status {
      auto writer = SqliteDb::open(*path);
      if (!writer) return fail(writer.error());
      if (auto prepared = prepareProjectDB(*writer); !prepared) return prepared;
      mcpRepairStoredElementStyles(*writer, *path);
      return {};
    });
  }
  return std::move(*db);
}

}  // namespace tandem
