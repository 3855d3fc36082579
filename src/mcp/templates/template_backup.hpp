// The backup of a project that a template replaces, in the form the builder restores: a gzip
// copy of the database, copies of the gallery files and a "_data.json" record.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tandem {

class State;

struct McpTemplateBackupGalleryItem {
  std::string filename;
  int64_t mtime = 0;
  int64_t size = 0;
};

// The builder's "autoBackupsPath" (its own config.json) when it names an existing folder, else "".
std::string mcpBuilderAutoBackupsPath(const std::string& builderPath);
// The project's option value (a JSON string decoded, else the text with quotes stripped at both
// ends); "" on any failure. The database is opened read-only.
std::string mcpTemplateOption(const std::string& dbPath, const std::string& name);
// The source compressed at level 9 into "<target>.tmp", then renamed to the target.
Status mcpTemplateGzip(const std::string& source, const std::string& target);
// Copies the regular files of the website's "gallery" into `backupGallery` under
// "_t<mtime>_s<size>_n<md5 of the name>". A copy already there with the same bytes is kept as it
// is; one with other bytes is kept too, and the file is recorded (and copied) under the next
// second whose name is free or holds its bytes. Leftover temporary copies are removed first.
Result<std::vector<McpTemplateBackupGalleryItem>> mcpTemplateBackupGallery(const std::string& siteDir,
                                                                           const std::string& backupGallery);
// The copy name of one gallery file.
std::string mcpTemplateBackupCopyName(const std::string& filename, int64_t mtime, int64_t size);
// The backup folder of the website.
std::string mcpTemplateBackupDir(State& state, const std::string& domain, const std::string& siteDir);
// Saves the project of `dbPath` (nothing when the file is missing or empty) with the stamp
// `stampNanos`; temporary files that a killed backup left in the backup folder are removed
// first. The caller runs it on the website's writer and holds the database against other
// programs' writers while it runs.
Status mcpTemplateBackup(State& state, const std::string& domain, const std::string& siteDir,
                         const std::string& dbPath, int64_t stampNanos);

}  // namespace tandem
