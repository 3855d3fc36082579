// The wiring of the service: the io_context and its threads, the listeners, the signals and the
// order of the stop.
#pragma once
#include <string>

#include "base/error.hpp"
#include "server/config.hpp"

namespace tandem {

// Runs the service until a signal stops it; returns the error that ended the WebSocket server.
Status run(const Config& config, const std::string& programDir);

}  // namespace tandem
