// Template drafts: per website, the default texts and pictures of an applied template that is not
// shown yet, kept in memory and as one JSON file per website; while a draft is held, the MCP side's
// packets to that website are withheld.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"

namespace tandem {

// One held draft: draft key to the template's plain text, and draft key to its picture file.
struct McpTemplateDraft {
  std::map<std::string, std::string> texts;
  std::map<std::string, std::string> pictures;
};

// The folder "template-drafts" beside the running executable as the system reports it (a link
// resolved, the " (deleted)" mark of a replaced file dropped), or "failed storing the template
// draft: <cause>".
Result<std::string> mcpTemplateDraftDir();
// The draft file of `domain` in `dir`; a domain that cannot name a file (empty, ".", "..", or
// holding "/", "\" or NUL) is "failed storing the template draft".
Result<std::string> mcpTemplateDraftPath(const std::string& dir, const std::string& domain);
// A draft file written under its temporary name, not yet in place.
struct McpTemplateDraftStaged {
  std::string temp;
  std::string path;
};
// Writes the draft file of `domain` to "<path>.tmp" (a stale one removed, then created
// exclusively); a failed write leaves what it wrote there.
Result<McpTemplateDraftStaged> mcpTemplateDraftStage(const std::string& dir, const std::string& domain,
                                                     const McpTemplateDraft& draft);
// Moves a staged draft file into place; a failed rename removes the temporary file.
Status mcpTemplateDraftCommit(const McpTemplateDraftStaged& staged);
// mcpTemplateDraftStage, then mcpTemplateDraftCommit. Failures read "failed storing the template
// draft: <cause>".
Status mcpTemplateDraftSave(const std::string& dir, const std::string& domain, const McpTemplateDraft& draft);
// Decodes a draft file: a JSON object whose "texts" and "pictures" (any letter case; missing or
// null as empty) are objects of strings.
Result<McpTemplateDraft> mcpTemplateDraftDecode(std::string_view text);

class McpTemplateDraftStore {
 public:
  // `dir` gives the draft folder (mcpTemplateDraftDir for the service's store).
  explicit McpTemplateDraftStore(std::function<Result<std::string>()> dir);

  bool holds(const std::string& domain) const;
  // Saves the file, then holds the draft in memory whatever the save gave; returns the save's
  // error.
  Status put(const std::string& domain, McpTemplateDraft draft);
  // The two halves of put: the file alone, and the draft in memory alone.
  Status save(const std::string& domain, const McpTemplateDraft& draft);
  void keep(const std::string& domain, McpTemplateDraft draft);
  // The draft file written under its temporary name, for the caller to move into place with
  // mcpTemplateDraftCommit once the rest of its work stands.
  Result<McpTemplateDraftStaged> stage(const std::string& domain, const McpTemplateDraft& draft) const;
  // The held draft, or null. A stored draft is never changed afterwards.
  std::shared_ptr<const McpTemplateDraft> get(const std::string& domain) const;
  // Removes the draft's file; a file that is not there is no error. Failures read "failed
  // removing the template draft: <cause>".
  Status removeFile(const std::string& domain);
  // Removes the file, then the draft in memory. When the file cannot be removed the draft stays
  // held, since a restart would hold it again, and the error is returned.
  Status drop(const std::string& domain);
  // Reads every draft file of the folder into memory, in name order; a link is read as the file
  // it names. A file that cannot be read is logged and passed over, undecodable files are
  // skipped, a missing folder is no error. Temporary files that a killed save left are removed.
  Status load();

 private:
  const std::function<Result<std::string>()> dir_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<const McpTemplateDraft>> drafts_;  // guarded by lock_
};

}  // namespace tandem
