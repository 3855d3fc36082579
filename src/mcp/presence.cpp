#include "mcp/presence.hpp"

#include "base/ticker.hpp"

#include <exception>
#include <vector>

#include "base/log.hpp"
#include "mcp/mcp_log.hpp"

namespace tandem {
namespace {

std::string presenceKey(const std::string& domain, const std::string& collaboratorName) {
  return domain + "\n" + collaboratorName;
}

bool sameRegistration(const Client& a, const Client& b) {
  return a.id == b.id && a.serial == b.serial && a.website == b.website;
}

}  // namespace

Result<Client> McpPresenceStore::touch(State& state, McpPresenceClock::time_point now, const McpProject& project) {
  const std::string key = presenceKey(project.domain, project.collaboratorName);
  {
    std::scoped_lock guard(lock_);
    auto it = data_.find(key);
    if (it != data_.end()) {
      it->second.touched = now;
      return it->second.project.client;
    }
    // The keys of one website sit side by side, after its domain and the line feed.
    const std::string prefix = project.domain + "\n";
    size_t present = 0;
    for (auto at = data_.lower_bound(prefix); at != data_.end() && at->first.starts_with(prefix); ++at)
      if (++present >= maxPerWebsite)
        return failf("website '{}' has {} AI collaborators present, the most this service keeps: use the "
                     "name of one of them, or close a project (project.close) first",
                     project.domain, maxPerWebsite);
  }
  // Registering sends "join" under the State's lock, so ours is released first.
  Client joined = state.mcpClientJoin(project.domain, project.collaboratorName);
  Client kept;
  {
    std::scoped_lock guard(lock_);
    auto it = data_.find(key);
    if (it == data_.end()) {
      McpPresence presence{project, now};
      presence.project.client = joined;
      data_.emplace(key, std::move(presence));
      return joined;
    }
    // Another call stored this presence meanwhile: it stays, and ours is surplus.
    it->second.touched = now;
    kept = it->second.project.client;
  }
  if (!sameRegistration(kept, joined)) state.mcpClientLeave(joined);
  return kept;
}

void McpPresenceStore::drop(State& state, const McpProject& project) {
  std::optional<Client> stored;
  {
    std::scoped_lock guard(lock_);
    auto it = data_.find(presenceKey(project.domain, project.collaboratorName));
    if (it != data_.end()) {
      stored = it->second.project.client;
      data_.erase(it);
    }
  }
  state.mcpClientLeave(stored ? *stored : project.client);
}

void McpPresenceStore::sweep(State& state, std::chrono::nanoseconds timeout) {
  {
    std::scoped_lock guard(lock_);
    timeout_ = timeout > std::chrono::nanoseconds::zero() ? timeout : defaultTimeout;
    if (started_) return;
    started_ = true;
  }
  // The State lives until the process exits, and so does the ticker.
  auto started = startTicker(tick, [this, &state](McpPresenceClock::time_point now) {
    std::chrono::nanoseconds timeout;
    {
      std::scoped_lock guard(lock_);
      timeout = timeout_;
    }
    sweepAt(state, now, timeout);
  });
  if (!started) {
    errorLogger().printf("Failed starting the MCP presence sweeper: {}", started.error());
    std::scoped_lock guard(lock_);
    started_ = false;
  }
}

void McpPresenceStore::sweepAt(State& state, McpPresenceClock::time_point time,
                               std::chrono::nanoseconds timeout) {
  std::vector<McpProject> idle;
  {
    std::scoped_lock guard(lock_);
    for (auto it = data_.begin(); it != data_.end();) {
      if (time - it->second.touched >= timeout) {
        idle.push_back(std::move(it->second.project));
        it = data_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& project : idle) {
    state.mcpClientLeave(project.client);
    mcpLog("MCP collaborator left after being idle, project: {}", project.domain);
  }
}

std::optional<McpPresence> McpPresenceStore::find(const std::string& domain,
                                                  const std::string& collaboratorName) const {
  std::scoped_lock guard(lock_);
  auto it = data_.find(presenceKey(domain, collaboratorName));
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tandem
