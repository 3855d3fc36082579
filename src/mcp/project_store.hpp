// The project an MCP session or a tool call works on, and the store of session bindings.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "server/state.hpp"

namespace tandem {

// The website a session or a call works on; copied by value.
struct McpProject {
  std::string loginHash;         // as the auth row holds it
  std::string domain;            // the auth row's domain
  std::string baseDomain;        // the auth row's base_domain, "" when NULL
  std::string collaboratorName;  // always begins with "(AI)"
  Client client;                 // the AI collaborator; id 0 until one is registered
};

// MCP session id to its bound project. Every method holds the lock for its whole run only.
class McpProjectStore {
 public:
  // Stores or replaces the session's binding.
  void set(const std::string& sessionId, McpProject project);
  // A copy of the bound project, or none.
  std::optional<McpProject> get(const std::string& sessionId) const;
  void remove(const std::string& sessionId);
  // Reads and removes the binding in one step.
  std::optional<McpProject> take(const std::string& sessionId);
  // Removes the binding only while it names that domain and collaborator name; whether it did.
  bool removeIfBoundTo(const std::string& sessionId, const std::string& domain,
                       const std::string& collaboratorName);

 private:
  mutable std::mutex lock_;
  std::map<std::string, McpProject> projects_;  // guarded by lock_
};

}  // namespace tandem
