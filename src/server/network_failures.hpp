// The rule that tells routine network failures (a peer that closed or went away, a time-out, a
// message over the limit, bad compression or TLS records) from those worth a log line.
#pragma once
#include "base/error.hpp"

namespace tandem {

enum class FailureOp { read, write };
// Whether a failed read or write is routine network noise, logged only with FullLog.
bool isExpectedFailure(const Error& err, FailureOp op);

}  // namespace tandem
