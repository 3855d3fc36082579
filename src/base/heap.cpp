#include "base/heap.hpp"

#include <malloc.h>

#include "base/ticker.hpp"

namespace tandem {

Status startHeapRelease(std::chrono::nanoseconds period) {
  // Packets of 100 KB and more are allocated and freed all the time. The heap keeps a few MB of
  // what they free instead of handing it back to the system after each one and faulting it in
  // again for the next. Blocks up to that size come from the heap too: a tool's answer of a
  // megabyte, or SQLite's sorter, would otherwise be mapped, faulted in page by page and unmapped
  // on every call. Larger transient buffers (uploads) are still mapped apart and given back
  // when freed.
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  struct Seen {
    uint64_t lastTick = 0;
    uint64_t lastRelease = 0;
  };
  return startTicker(period, [seen = Seen{}](std::chrono::steady_clock::time_point) mutable {
    uint64_t now = detail::heapActivity.load(std::memory_order_relaxed);
    // What the quiet spell's work freed (the joins' member lists, a queue of a stalled client)
    // is then given back; an idle heap of idle connections stays small.
    if (now == seen.lastTick && now != seen.lastRelease) {
      malloc_trim(0);
      seen.lastRelease = now;
    }
    seen.lastTick = now;
  });
}

}  // namespace tandem
