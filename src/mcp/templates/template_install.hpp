// The install of a template into an empty website: the empty test, the backup, the gallery and
// database copies and the hand-over to the builder's service user.
#pragma once
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "mcp/templates/template_defaults.hpp"

namespace tandem {

class McpTemplateDraftStore;
class State;

// Whether the website's project counts as empty (no file, an empty file, or only header, body
// and footer root blocks).
Result<bool> mcpTemplateSiteIsEmpty(const std::string& dbPath);
// Copies the regular files of `from` (not its folders, never a link) into `to`; a missing
// source copies nothing. Temporary copies that a killed copy left in `to` are removed first.
Status mcpTemplateCopyDir(const std::string& from, const std::string& to);
// Hands the database with its companion files, and the gallery folder, to the builder.
void mcpTemplateGiveCopiedSite(State& state, const std::string& dbPath, const std::string& galleryDir);
// Installs the template `templateId` into the website of `domain` and returns the template's
// defaults; the backup is stamped `stampNanos`. The checks of the template run first; from the
// empty test on, everything runs on the website's writer, with the replaced database held
// against other programs' writers until the new one is moved into place. With `drafts`, the
// draft of the defaults is saved before anything of the website changes (its failure ends the
// install with nothing changed) and held once the new project is in place; a later failure
// puts the earlier draft file back. Temporary files that a killed install left in the
// website's "dat" and gallery folders are removed before they are written.
Result<McpTemplateDefaults> mcpTemplateInstall(State& state, const std::string& domain, const std::string& templateId,
                                               int64_t stampNanos, McpTemplateDraftStore* drafts = nullptr);

}  // namespace tandem
