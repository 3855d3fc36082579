#include "server/website_writers.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "server/element_store.hpp"

namespace tandem {
namespace {

thread_local const std::string* runningDatabase = nullptr;

}  // namespace

void WebsiteWriters::compact(const WriterCompaction& c) {
  auto db = SqliteDb::open(c.path);
  Status done = db ? prepareProjectDB(*db) : Status(fail(db.error()));
  if (done) done = db->exec("VACUUM");
  if (!done && c.onFailure) c.onFailure(Error::wrap("failed vacuum", done.error()));
}

WebsiteWriters::WebsiteWriters(size_t budgetBytes, std::function<void(std::function<void()>)> post)
    : budget_(budgetBytes),
      post_(post ? std::move(post) : [](std::function<void()> f) { boost::asio::post(writerPool(), std::move(f)); }) {}

WebsiteWriters::~WebsiteWriters() {
  std::unique_lock guard(lock_);
  idle_.wait(guard, [&] { return queues_.empty(); });
}

const std::string* WebsiteWriters::currentDatabase() { return runningDatabase; }

Status WebsiteWriters::enqueue(const std::string& database, size_t bytes, WriterJob job, std::function<void()> done) {
  Item item;
  item.job = std::move(job);
  item.done = std::move(done);
  item.bytes = bytes;
  return push(database, std::move(item));
}

Status WebsiteWriters::enqueueBatched(const std::string& database, size_t bytes, const WriterBatchKind* kind,
                                      std::any payload, std::function<void()> done, bool heldAlready) {
  Item item;
  item.kind = kind;
  item.payload = std::move(payload);
  item.done = std::move(done);
  item.bytes = bytes;
  return push(database, std::move(item), heldAlready);
}

Status WebsiteWriters::push(const std::string& database, Item item, bool pastBudget) {
  bool start = false;
  {
    std::scoped_lock guard(lock_);
    auto [it, fresh] = queues_.try_emplace(database);
    Queue& q = it->second;
    if (!pastBudget && q.pending > 0 && q.bytes + item.bytes > budget_)
      return failf("write queue of project database '{}' is full: {} writes holding {} bytes", database,
                   q.pending, q.bytes);
    q.bytes += item.bytes;
    ++q.pending;
    q.items.push_back(std::move(item));
    start = fresh;
  }
  if (!start) arrived_.notify_all();
  // The entry exists exactly while its drain runs, so a fresh entry needs one.
  if (start) post_([this, database] { drain(database); });
  return {};
}

bool WebsiteWriters::runIfIdle(const std::string& database, size_t bytes, const std::function<void()>& body) {
  {
    std::scoped_lock guard(lock_);
    auto [it, fresh] = queues_.try_emplace(database);
    if (!fresh) return false;
    // Held as a queued write is, so that writes queued meanwhile wait and count it in the budget.
    it->second.pending = 1;
    it->second.bytes = bytes;
  }
  {
    SqliteBusyTimeoutScope busy(busyMs_.load());
    const std::string* outer = std::exchange(runningDatabase, &database);
    body();
    runningDatabase = outer;
  }
  bool start = false;
  {
    std::scoped_lock guard(lock_);
    Queue& q = queues_.at(database);
    q.pending -= std::min<size_t>(q.pending, 1);
    q.bytes -= std::min(q.bytes, bytes);
    if (q.items.empty() && !q.compaction) {
      queues_.erase(database);
      idle_.notify_all();
    } else {
      start = true;  // what came meanwhile runs now, in its order, on a drain of its own
    }
  }
  if (start) post_([this, database] { drain(database); });
  return true;
}

bool WebsiteWriters::othersQueued(const std::string& database) {
  std::scoped_lock guard(lock_);
  auto it = queues_.find(database);
  return it != queues_.end() && !it->second.items.empty();
}

std::optional<WriterCompaction> WebsiteWriters::takeCompaction(const std::string& database) {
  std::scoped_lock guard(lock_);
  auto it = queues_.find(database);
  if (it == queues_.end()) return std::nullopt;
  return std::exchange(it->second.compaction, std::nullopt);
}

void WebsiteWriters::runFront(const std::string& database, std::vector<Item>& taken) {
  std::optional<WriterCompaction> asked;
  try {
    if (taken.front().kind) {
      std::vector<std::any> payloads;
      payloads.reserve(taken.size());
      for (auto& item : taken) payloads.push_back(std::move(item.payload));
      asked = taken.front().kind->run(database, payloads);
    } else {
      asked = taken.front().job();
    }
  } catch (const std::exception& e) {
    errorLogger().printf("write to '{}' failed: {}\n", database, e.what());
  }
  {
    std::scoped_lock guard(lock_);
    Queue& q = queues_.at(database);
    for (const auto& item : taken) q.bytes -= std::min(q.bytes, item.bytes);
    q.pending -= std::min(q.pending, taken.size());
    if (asked) q.compaction = std::move(asked);
  }
  for (auto& item : taken) {
    if (!item.done) continue;
    try {
      item.done();
    } catch (const std::exception& e) {
      errorLogger().printf("write to '{}' failed: {}\n", database, e.what());
    }
  }
}

void WebsiteWriters::drain(const std::string& database) {
  SqliteBusyTimeoutScope busy(busyMs_.load());
  runningDatabase = &database;
  for (;;) {
    std::vector<Item> taken;
    std::optional<WriterCompaction> compaction;
    {
      std::unique_lock guard(lock_);
      if (const Queue& waiting = queues_.at(database); waiting.items.empty() && waiting.compaction)
        arrived_.wait_for(guard, compactionGrace, [&] { return !queues_.at(database).items.empty(); });
      Queue& q = queues_.at(database);
      if (q.items.empty()) {
        if (!q.compaction) {
          queues_.erase(database);
          idle_.notify_all();
          break;
        }
        // The burst is over: compact once for all of it, then look again.
        compaction = std::exchange(q.compaction, std::nullopt);
      } else {
        taken.push_back(std::move(q.items.front()));
        q.items.pop_front();
        const WriterBatchKind* kind = taken.front().kind;
        while (kind && taken.size() < maxWriterBatch && !q.items.empty() && q.items.front().kind == kind) {
          taken.push_back(std::move(q.items.front()));
          q.items.pop_front();
        }
      }
    }
    if (compaction) {
      try {
        compact(*compaction);
      } catch (const std::exception& e) {
        errorLogger().printf("failed compacting '{}': {}\n", database, e.what());
      }
      continue;
    }
    runFront(database, taken);
  }
  runningDatabase = nullptr;
}

bool WebsiteWriters::waitIdle(std::chrono::steady_clock::duration timeout) {
  std::unique_lock guard(lock_);
  return idle_.wait_for(guard, timeout, [&] { return queues_.empty(); });
}

}  // namespace tandem
