#include "server/website_writers.hpp"

#include <exception>

#include <boost/asio/post.hpp>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "server/element_store.hpp"

namespace tandem {
namespace {

thread_local const std::string* runningDatabase = nullptr;

// The VACUUM that a burst of writes asked for, on a handle of its own set up as every project
// handle is.
void compact(const WriterCompaction& c) {
  auto db = SqliteDb::open(c.path);
  Status done = db ? prepareProjectDB(*db) : Status(fail(db.error()));
  if (done) done = db->exec("VACUUM");
  if (!done && c.onFailure) c.onFailure(Error::wrap("failed vacuum", done.error()));
}

}  // namespace

WebsiteWriters::WebsiteWriters(size_t budgetBytes, std::function<void(std::function<void()>)> post)
    : budget_(budgetBytes),
      post_(post ? std::move(post) : [](std::function<void()> f) { boost::asio::post(writerPool(), std::move(f)); }) {}

WebsiteWriters::~WebsiteWriters() {
  std::unique_lock guard(lock_);
  idle_.wait(guard, [&] { return queues_.empty(); });
}

const std::string* WebsiteWriters::currentDatabase() { return runningDatabase; }

Status WebsiteWriters::enqueue(const std::string& database, size_t bytes, WriterJob job, std::function<void()> done) {
  bool start = false;
  {
    std::scoped_lock guard(lock_);
    auto [it, fresh] = queues_.try_emplace(database);
    Queue& q = it->second;
    if (!q.items.empty() && q.bytes + bytes > budget_)
      return failf("write queue of project database '{}' is full: {} writes holding {} bytes", database, q.items.size(), q.bytes);
    q.items.push_back(Item{std::move(job), std::move(done), bytes});
    q.bytes += bytes;
    start = fresh;
  }
  // The entry exists exactly while its drain runs, so a fresh entry needs one.
  if (start) post_([this, database] { drain(database); });
  return {};
}

void WebsiteWriters::drain(const std::string& database) {
  SqliteBusyTimeoutScope busy(busyMs_.load());
  runningDatabase = &database;
  for (;;) {
    Item item;
    std::optional<WriterCompaction> compaction;
    {
      std::scoped_lock guard(lock_);
      Queue& q = queues_.at(database);
      if (q.items.empty()) {
        if (!q.compaction) {
          queues_.erase(database);
          idle_.notify_all();
          break;
        }
        // The burst is over: compact once for all of it, then look again.
        compaction = std::move(q.compaction);
        q.compaction.reset();
      } else {
        item = std::move(q.items.front());
        q.items.pop_front();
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
    std::optional<WriterCompaction> asked;
    try {
      asked = item.job();
    } catch (const std::exception& e) {
      errorLogger().printf("write to '{}' failed: {}\n", database, e.what());
    }
    {
      std::scoped_lock guard(lock_);
      Queue& q = queues_.at(database);
      q.bytes -= std::min(q.bytes, item.bytes);
      if (asked) q.compaction = std::move(asked);
    }
    if (item.done) {
      try {
        item.done();
      } catch (const std::exception& e) {
        errorLogger().printf("write to '{}' failed: {}\n", database, e.what());
      }
    }
  }
  runningDatabase = nullptr;
}

bool WebsiteWriters::waitIdle(std::chrono::steady_clock::duration timeout) {
  std::unique_lock guard(lock_);
  return idle_.wait_for(guard, timeout, [&] { return queues_.empty(); });
}

}  // namespace tandem
