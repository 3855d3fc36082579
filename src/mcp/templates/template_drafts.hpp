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
// Writes the draft file through "<path>.tmp" (a stale one removed, then created exclusively)
// and a rename; failures read "failed storing the template draft: <cause>".
Status mcpTemplateDraftSave(const std::string& dir, const std::string& domain, const McpTemplateDraft& draft);
// Decodes a draft file: a JSON object whose "texts" and "pictures" (any letter case; missing or
// null as empty) are objects of strings.
Result<McpTemplateDraft> mcpTemplateDraftDecode(std::string_view text);

class McpTemplateDraftStore {
 public:
  // `dir` gives the draft folder (mcpTemplateDraftDir for the process's store).
  explicit McpTemplateDraftStore(std::function<Result<std::string>()> dir);

  bool holds(const std::string& domain) const;
  // Saves the file, then holds the draft in memory whatever the save gave; returns the save's
  // error.
  Status put(const std::string& domain, McpTemplateDraft draft);
  // The held draft, or null. A stored draft is never changed afterwards.
  std::shared_ptr<const McpTemplateDraft> get(const std::string& domain) const;
  // Removes the file (a failure is ignored), then the draft in memory.
  void drop(const std::string& domain);
  // Reads every draft file of the folder into memory, in name order; undecodable files are
  // skipped, a missing folder is no error.
  Status load();

 private:
  const std::function<Result<std::string>()> dir_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<const McpTemplateDraft>> drafts_;  // guarded by lock_
};

// The process's one store, with the folder beside the executable.
McpTemplateDraftStore& mcpTemplateDrafts();

}  // namespace tandem
