// The error with which the connection guard refuses to accept while the endpoint is in lockdown.
#pragma once
#include "base/error.hpp"

namespace tandem {

// The error with which a guarded listener refuses to go on while the endpoint is flooded.
Error mcpLockdownError();
bool isMcpLockdownError(const Error& err);

}  // namespace tandem
