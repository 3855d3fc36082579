// The heap's share of resident memory: freed memory is kept while work goes on (large packets
// come and go all the time) and handed back once the process has been quiet for a while.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/error.hpp"

namespace tandem {

namespace detail {
inline std::atomic<uint64_t> heapActivity{0};
}

// Marks one unit of outside work (a message or request read); any thread, cheap.
inline void noteHeapActivity() { detail::heapActivity.fetch_add(1, std::memory_order_relaxed); }

// Keeps up to 4 MiB of freed memory per heap arena, takes blocks up to 4 MiB from the heap
// rather than mapping each apart, and starts a thread that, every `period`,
// hands free heap memory back to the system when no work was noted during the whole period
// since the last look, once per quiet spell. The error when the thread cannot be started.
Status startHeapRelease(std::chrono::nanoseconds period);

}  // namespace tandem
