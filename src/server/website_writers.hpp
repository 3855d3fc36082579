// One writer per website database: the writes of a website (builder actions and MCP tool writes)
// run one after another, in the order they were queued, off the I/O threads. A writer is named by
// the path of the project database, so two spellings of one website share it.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>
#include <any>
#include <utility>

#include "base/error.hpp"

namespace tandem {

// What a write asks of its writer once it has run: compact the project database at the end of the
// burst of writes it belongs to (at once when nothing else of the website is waiting).
struct WriterCompaction {
  std::string path;
  // Told the error of a VACUUM that failed; runs on the writer.
  std::function<void(const Error&)> onFailure;
};

// One queued write. It runs on the writer with a busy wait of writerBusyTimeout for every SQLite
// handle it opens, so a lock held by another process is waited out rather than failed at once.
using WriterJob = std::function<std::optional<WriterCompaction>()>;

// Writes that may run together: consecutive queued entries of one kind are handed to its `run` in
// one call (at most maxWriterBatch of them), which can then store them in one transaction. `run`
// is given the database and the entries' payloads in queue order.
struct WriterBatchKind {
  std::function<std::optional<WriterCompaction>(const std::string& database, std::vector<std::any>& payloads)> run;
};
inline constexpr size_t maxWriterBatch = 256;

// How long a writer waits for further writes before it compacts a burst that asked for it: a
// website whose builders keep editing is compacted once they pause, not between their edits.
inline constexpr std::chrono::milliseconds compactionGrace{100};

// How long a write waits for a lock that someone outside the process holds.
inline constexpr std::chrono::seconds writerBusyTimeout{60};
// What the queue of one website may hold, in bytes of the writes' own estimates.
inline constexpr size_t defaultWriterBudget = size_t{64} << 20;

class WebsiteWriters {
 public:
  // `post` runs a drain on some thread of a pool; by default the writers' own pool.
  explicit WebsiteWriters(size_t budgetBytes = defaultWriterBudget,
                          std::function<void(std::function<void()>)> post = {});
  // Waits for the drains still running (a compaction may run after the last write's `done`).
  ~WebsiteWriters();
  WebsiteWriters(const WebsiteWriters&) = delete;
  WebsiteWriters& operator=(const WebsiteWriters&) = delete;

  // Queues `job` behind the website's earlier writes; `done` runs on the writer right after it
  // (before any compaction). Refused, with nothing queued, when the website's queue already holds
  // writes (queued or running) and this one would take it past the budget: "write queue of project database '<path>'
  // is full: N writes holding B bytes".
  Status enqueue(const std::string& database, size_t bytes, WriterJob job, std::function<void()> done = {});

  // Queues one entry of a batch kind (same refusal); `done` runs on the writer once the batch that
  // held it has run. An entry the service holds already (a released parked request, whose bytes
  // were counted when it was read) is queued past the budget.
  Status enqueueBatched(const std::string& database, size_t bytes, const WriterBatchKind* kind, std::any payload,
                        std::function<void()> done = {}, bool heldAlready = false);

  // For the running write of `database`: whether other writes wait behind it, and the compaction
  // that its burst has asked for so far, taken out so that the caller runs it now.
  bool othersQueued(const std::string& database);
  std::optional<WriterCompaction> takeCompaction(const std::string& database);
  // The VACUUM of a compaction, on a handle of its own set up as every project handle is; a
  // failure goes to its onFailure.
  static void compact(const WriterCompaction& compaction);

  // Runs `f` (returning a Result or a Status) on the website's writer and waits for it on the
  // calling thread; a refused queue is its error. Runs `f` at once when the calling thread is that
  // very writer already, and on the calling thread as the writer when nothing of the website is
  // queued or running (what is queued meanwhile waits behind it). Never call it on an I/O thread.
  template <class F>
  auto run(const std::string& database, size_t bytes, F&& f) -> std::invoke_result_t<F&>;

  // Waits until every queued write has run, or the time is up; false when some are still queued.
  bool waitIdle(std::chrono::steady_clock::duration timeout);

  // How long the handles of a write wait on a lock; writerBusyTimeout unless set.
  void setBusyTimeout(std::chrono::milliseconds timeout) { busyMs_ = static_cast<int>(timeout.count()); }

  // The database whose writer the calling thread runs now, or null.
  static const std::string* currentDatabase();

 private:
  struct Item {
    WriterJob job;
    const WriterBatchKind* kind = nullptr;  // with a payload instead of a job
    std::any payload;
    std::function<void()> done;
    size_t bytes = 0;
  };
  Status push(const std::string& database, Item item, bool pastBudget = false);
  // Runs `body` on the calling thread as the writer of an idle database; false, with nothing run,
  // when some write of it is queued or running. `body` must not throw.
  bool runIfIdle(const std::string& database, size_t bytes, const std::function<void()>& body);
  // Runs the front write (and, for a batch kind, the entries of its kind right behind it).
  void runFront(const std::string& database, std::vector<Item>& taken);
  struct Queue {
    std::deque<Item> items;
    size_t pending = 0;  // writes queued or running
    size_t bytes = 0;    // what they hold
    std::optional<WriterCompaction> compaction;  // the last one asked for in this burst
  };
  void drain(const std::string& database);

  const size_t budget_;
  const std::function<void(std::function<void()>)> post_;
  std::atomic<int> busyMs_{static_cast<int>(std::chrono::milliseconds(writerBusyTimeout).count())};

  std::mutex lock_;
  std::condition_variable idle_;
  std::condition_variable arrived_;  // a write was queued
  std::map<std::string, Queue> queues_;  // guarded by lock_; an entry exists while it drains
};

template <class F>
auto WebsiteWriters::run(const std::string& database, size_t bytes, F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (const std::string* current = currentDatabase(); current && *current == database) return f();
  std::optional<R> result;
  auto attempt = [&]() noexcept {
    try {
      result.emplace(f());
    } catch (const std::exception& e) {
      result.emplace(std::unexpected<Error>(Error(e.what())));
    }
  };
  // An idle website's write needs no other thread: the hand-off there and back costs more than
  // many a tool write itself.
  if (runIfIdle(database, bytes, attempt)) return std::move(*result);
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  auto queued = enqueue(
      database, bytes,
      [&]() -> std::optional<WriterCompaction> {
        attempt();
        return std::nullopt;
      },
      [&] {
        std::scoped_lock guard(m);
        finished = true;
        cv.notify_one();
      });
  if (!queued) return std::unexpected<Error>(queued.error());
  std::unique_lock wait(m);
  cv.wait(wait, [&] { return finished; });
  return std::move(*result);
}

}  // namespace tandem
