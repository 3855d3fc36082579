/*
 * Ties each JSON key of a database entry to the member of `out` it fills, so `out` must outlive
 * the returned fields.
 */
#include "db/db_config.hpp"

namespace tandem {

std::vector<JsonField> dbConfigFields(DBConfig& out) {
  return {jsonField("Id", out.id),         jsonField("Driver", out.driver),  jsonField("Host", out.host),
          jsonField("Port", out.port, "int"), jsonField("Socket", out.socket),  jsonField("User", out.user),
          jsonField("Password", out.password), jsonField("Database", out.database),
          jsonField("Prefix", out.prefix)};
}

}  // namespace tandem
