// The MCP side's blocking pool, which hands each job to the thread that went idle last, and work
// spread over its idle threads; free of the network library, so the tool folders can use it.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tandem {

// A pool that hands each job to the thread that went idle last. A call then runs on the thread
// (and mostly the core, the heap arena and the stack) that the last call warmed: a pool that
// wakes the thread idle longest moves every call to a cold one, where a tool call's own work
// (SQLite's pages, a large answer) took up to twice as long. Jobs that no idle thread takes wait
// in order. The threads start with the pool; destroying it runs the waiting jobs and joins them.
class WarmPool {
 public:
  explicit WarmPool(size_t threads);
  ~WarmPool();
  WarmPool(const WarmPool&) = delete;
  WarmPool& operator=(const WarmPool&) = delete;

  // Runs `job` on a pool thread; any thread may post, and posting never blocks. What a job
  // throws is dropped.
  void post(std::move_only_function<void()> job);

 private:
  struct Worker {
    std::condition_variable wake;
    std::move_only_function<void()> job;  // guarded by lock_
  };
  void run(Worker& self);

  std::mutex lock_;
  std::deque<std::move_only_function<void()>> waiting_;  // guarded by lock_
  std::vector<Worker*> idle_;                            // guarded by lock_; the last went idle last
  bool stopping_ = false;                                // guarded by lock_
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

// Runs `body(begin, end)` over [0, n) in runs of at most `chunk` indexes, on the calling thread
// and on up to `helpers` threads of `pool` that come free meanwhile; returns when every index has
// run. The caller takes runs itself from the start, so the work ends whether or not a helper ever
// comes: a busy pool only makes it slower, never stuck. The other runs still run when one throws,
// and the first exception is thrown again to the caller once all have; what `body` writes on
// other threads is seen by the caller once this returns.
void runSpread(WarmPool& pool, size_t n, size_t chunk, size_t helpers,
               const std::function<void(size_t begin, size_t end)>& body);

// MCP requests and tool calls run here (never on the builders' pool: see blocking.hpp).
WarmPool& mcpBlockingPool();

}  // namespace tandem
