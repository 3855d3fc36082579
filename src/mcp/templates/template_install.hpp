// The install of a template into an empty website: the empty test, the backup, the gallery and
// database copies and the hand-over to the builder's service user.
#pragma once
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace tandem {

class State;

// Whether the website's project counts as empty (no file, an empty file, or only header, body
// and footer root blocks).
Result<bool> mcpTemplateSiteIsEmpty(const std::string& dbPath);
// Copies the regular files of `from` (not its folders, never a link) into `to`; a missing
// source copies nothing.
Status mcpTemplateCopyDir(const std::string& from, const std::string& to);
// Hands the database with its companion files, and the gallery folder, to the builder.
void mcpTemplateGiveCopiedSite(State& state, const std::string& dbPath, const std::string& galleryDir);
// Installs the template `templateId` into the website of `domain`; the backup is stamped
// `stampNanos`. The replaced database is held against writers from the empty test to the move.
Status mcpTemplateInstall(State& state, const std::string& domain, const std::string& templateId, int64_t stampNanos);

}  // namespace tandem
