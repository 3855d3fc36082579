// AI presence: one AI collaborator per website and collaborator name, shared by the MCP sessions
// that use that name, and the sweeper that removes it once no call touched it for a while.
#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "mcp/project_store.hpp"
#include "server/state.hpp"

namespace tandem {

using McpPresenceClock = std::chrono::steady_clock;

struct McpPresence {
  McpProject project;  // with its client
  McpPresenceClock::time_point touched;
};

class McpPresenceStore {
 public:
  // The AI collaborator of the project's domain and name, its presence touched at `now`. The first
  // touch registers a new collaborator (its "join" goes out); a client carried by the project is
  // never reused, since it may have left already. A website holds at most maxPerWebsite
  // presences: a new name past them is refused, with the text of the refusal.
  Result<Client> touch(State& state, McpPresenceClock::time_point now, const McpProject& project);
  // Removes the presence of the project's domain and name and makes its collaborator leave; with
  // none stored, the client the project carries leaves instead.
  void drop(State& state, const McpProject& project);
  // Sets the time-out (300 seconds when zero or less) and, the first time only, starts the
  // sweeper: every 60 seconds, sweepAt with the time of the tick. It runs until the process ends.
  void sweep(State& state, std::chrono::nanoseconds timeout);
  // Removes every presence touched `timeout` or longer before `time`; each collaborator leaves.
  void sweepAt(State& state, McpPresenceClock::time_point time, std::chrono::nanoseconds timeout);

  // The stored presence of a domain and name, or none.
  std::optional<McpPresence> find(const std::string& domain, const std::string& collaboratorName) const;

  // Every presence of a website is in its "users" packets and in its builders' lists: a thousand
  // of them, with names of the longest kept, stay well inside one message.
  static constexpr size_t maxPerWebsite = 1000;
  static constexpr std::chrono::seconds tick{60};
  static constexpr std::chrono::seconds defaultTimeout{300};

 private:
  mutable std::mutex lock_;
  std::map<std::string, McpPresence> data_;            // guarded by lock_
  std::chrono::nanoseconds timeout_{defaultTimeout};  // guarded by lock_
  bool started_ = false;                               // guarded by lock_
};

}  // namespace tandem
