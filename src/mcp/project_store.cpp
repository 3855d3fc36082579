#include "mcp/project_store.hpp"

namespace tandem {

void McpProjectStore::set(const std::string& sessionId, McpProject project) {
  std::scoped_lock guard(lock_);
  projects_.insert_or_assign(sessionId, std::move(project));
}

std::optional<McpProject> McpProjectStore::get(const std::string& sessionId) const {
  std::scoped_lock guard(lock_);
  auto it = projects_.find(sessionId);
  if (it == projects_.end()) return std::nullopt;
  return it->second;
}

void McpProjectStore::remove(const std::string& sessionId) {
  std::scoped_lock guard(lock_);
  projects_.erase(sessionId);
}

std::optional<McpProject> McpProjectStore::take(const std::string& sessionId) {
  std::scoped_lock guard(lock_);
  auto it = projects_.find(sessionId);
  if (it == projects_.end()) return std::nullopt;
  McpProject project = std::move(it->second);
  projects_.erase(it);
  return project;
}

bool McpProjectStore::removeIfBoundTo(const std::string& sessionId, const std::string& domain,
                                      const std::string& collaboratorName) {
  std::scoped_lock guard(lock_);
  auto it = projects_.find(sessionId);
  if (it == projects_.end() || it->second.domain != domain ||
      it->second.collaboratorName != collaboratorName)
    return false;
  projects_.erase(it);
  return true;
}

}  // namespace tandem
