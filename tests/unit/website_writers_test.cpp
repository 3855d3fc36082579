/*
 * Exercises WebsiteWriters, which runs the writes of one database one at a time in order while
 * other databases proceed independently. Writes enter through enqueue(), enqueueBatched() or
 * run(), and waitIdle() is the point after which the tests read their results. A promise often
 * holds the first write back, so that what queues up behind it is known and not a matter of
 * timing. Further tests cover compaction after a burst, the byte budget, nested runs and
 * exceptions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/website_writers.hpp"

using namespace tandem;
using namespace std::chrono_literals;

namespace {

// A compaction whose VACUUM cannot run (no such file), so each one that runs is counted.
WriterCompaction countedCompaction(std::atomic<int>& runs) {
  // The counter is held by reference, so it has to outlive the compaction; the tests call
  // waitIdle() before it goes out of scope.
  return WriterCompaction{"/nonexistent/tandem/project.db", [&runs](const Error&) { ++runs; }};
}

}  // namespace

TEST(WebsiteWriters, WritesOfOneDatabaseRunOneAtATimeInQueueOrder) {
  WebsiteWriters writers;
  std::mutex lock;
  std::vector<int> order;
  std::atomic<int> running{0}, overlapped{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(writers.enqueue("a.db", 10, [&, i]() -> std::optional<WriterCompaction> {
      // The count goes up on entry and down before returning, so a second write running at the
      // same time would see 2 and be recorded.
      if (++running > 1) ++overlapped;
      {
        std::scoped_lock guard(lock);
        order.push_back(i);
      }
      --running;
      return std::nullopt;
    }, [&] { ++finished; }));
  }
  ASSERT_TRUE(writers.waitIdle(10s));
  // Read right after waitIdle(), so being idle includes the completion callbacks and not just the
  // writes.
  EXPECT_EQ(finished, 200);
  EXPECT_EQ(overlapped, 0);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(WebsiteWriters, OtherDatabasesNeverWaitForABusyOne) {
  WebsiteWriters writers;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Stays blocked until the promise is fulfilled. If both databases shared one writer, the run()
  // below would never return.
  ASSERT_TRUE(writers.enqueue("slow.db", 1, [released]() -> std::optional<WriterCompaction> {
    released.wait();
    return std::nullopt;
  }));
  // Runs while the other database's writer is still held up.
  auto value = writers.run("fast.db", 1, []() -> Result<int> { return 42; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  release.set_value();
  ASSERT_TRUE(writers.waitIdle(10s));
}

TEST(WebsiteWriters, ABurstIsCompactedOnceAtItsEnd) {
  WebsiteWriters writers;
  std::atomic<int> compactions{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  // Starts at -1 so that a last write that never ran can't be mistaken for one that saw no
  // compaction.
  std::atomic<int> seenAtLastWrite{-1};
  // Holds the queue until the other six writes are in. Six of the seven ask for a compaction, and
  // one is expected to run.
  ASSERT_TRUE(writers.enqueue("a.db", 1, [&, released]() -> std::optional<WriterCompaction> {
    released.wait();
    return countedCompaction(compactions);
  }));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(writers.enqueue("a.db", 1, [&]() -> std::optional<WriterCompaction> {
      return countedCompaction(compactions);
    }));
  // The last write of the burst asks for nothing, and still no compaction ran before it.
  ASSERT_TRUE(writers.enqueue("a.db", 1, [&]() -> std::optional<WriterCompaction> {
    seenAtLastWrite = compactions.load();
    return std::nullopt;
  }));
  release.set_value();
  ASSERT_TRUE(writers.waitIdle(10s));
  EXPECT_EQ(seenAtLastWrite, 0);
  EXPECT_EQ(compactions, 1);

  // A lone write is compacted right after it.
  ASSERT_TRUE(writers.enqueue("a.db", 1, [&]() -> std::optional<WriterCompaction> {
    return countedCompaction(compactions);
  }));
  ASSERT_TRUE(writers.waitIdle(10s));
  EXPECT_EQ(compactions, 2);
}

TEST(WebsiteWriters, TheQueueIsBoundedInBytes) {
  WebsiteWriters writers(100);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto hold = [released]() -> std::optional<WriterCompaction> {
    released.wait();
    return std::nullopt;
  };
  // One write larger than the budget still runs when the queue is empty.
  ASSERT_TRUE(writers.enqueue("a.db", 150, hold));
  // The held write still counts while it runs, so 150 + 10 is over 100. The message accordingly
  // speaks of one write.
  auto refused = writers.enqueue("a.db", 10, hold);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "write queue of project database 'a.db' is full: 1 writes holding 150 bytes");
  auto viaRun = writers.run("a.db", 10, []() -> Status { return {}; });
  ASSERT_FALSE(viaRun);
  EXPECT_EQ(viaRun.error().text(), refused.error().text());
  ASSERT_TRUE(writers.enqueue("b.db", 10, hold));  // another database has a budget of its own
  // What the service holds already (a released request) is queued past the budget.
  static const WriterBatchKind nothing{[](const std::string&, std::vector<std::any>&) -> std::optional<WriterCompaction> {
    return std::nullopt;
  }};
  EXPECT_FALSE(writers.enqueueBatched("a.db", 10, &nothing, 0));
  // The final argument is what lets this batch in; the same call without it was refused just
  // above.
  EXPECT_TRUE(writers.enqueueBatched("a.db", 10, &nothing, 0, {}, true));
  release.set_value();
  ASSERT_TRUE(writers.waitIdle(10s));
  // Would not fit if the earlier 150 bytes still counted. The promise is already fulfilled, so
  // this hold returns at once.
  EXPECT_TRUE(writers.enqueue("a.db", 90, hold));  // freed once written
  ASSERT_TRUE(writers.waitIdle(10s));
}

TEST(WebsiteWriters, RunInsideAWriteOfTheSameDatabaseRunsAtOnce) {
  WebsiteWriters writers;
  auto outer = writers.run("a.db", 1, [&]() -> Result<std::string> {
    EXPECT_EQ(*WebsiteWriters::currentDatabase(), "a.db");
    // Queued behind the outer write, this would wait for a write that is itself waiting for it. It
    // therefore has to run directly inside.
    auto inner = writers.run("a.db", 1, []() -> Result<std::string> { return std::string("inner"); });
    if (!inner) return fail(inner.error());
    return *inner + " outer";
  });
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer, "inner outer");
  // The database name is set only for the duration of a write, and the calling thread has it
  // cleared again afterwards.
  EXPECT_EQ(WebsiteWriters::currentDatabase(), nullptr);
  // A write that throws is answered with the exception's text, and the writer goes on.
  auto thrown = writers.run("a.db", 1, []() -> Status { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "boom");
  EXPECT_TRUE(writers.run("a.db", 1, []() -> Status { return {}; }));
}

TEST(WebsiteWriters, AnIdleWebsitesRunWritesOnTheCallingThreadAndWhatIsQueuedMeanwhileWaits) {
  WebsiteWriters writers;
  // Repeated because the queued write may or may not have run when the next run() arrives; both
  // timings must give the same order.
  for (int round = 0; round < 200; ++round) {
    std::mutex lock;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
      std::scoped_lock guard(lock);
      order.emplace_back(what);
    };
    std::thread::id ranOn;
    auto first = writers.run("a.db", 1, [&]() -> Status {
      ranOn = std::this_thread::get_id();
      // Joined inside the running write, so enqueue() has to return without waiting for that
      // write. "queued" is therefore in the queue before "inline" is noted, and must still come
      // second.
      std::thread([&] {
        EXPECT_TRUE(writers.enqueue("a.db", 1, [&]() -> std::optional<WriterCompaction> {
          note("queued");
          return std::nullopt;
        }));
      }).join();
      note("inline");
      return {};
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // Whether the queued write has run yet or not, a run now comes after it.
    ASSERT_TRUE(writers.run("a.db", 1, [&]() -> Status {
      note("after");
      return {};
    }));
    // Also keeps the round's locals alive until the queued write, which refers to them, has
    // finished.
    ASSERT_TRUE(writers.waitIdle(10s));
    EXPECT_EQ(order, (std::vector<std::string>{"inline", "queued", "after"})) << "round " << round;
  }
}

TEST(WebsiteWriters, RunsAndQueuedWritesFromManyThreadsKeepOneWriterAndEachThreadsOrder) {
  WebsiteWriters writers;
  constexpr int threads = 4, steps = 400;
  std::atomic<int> running{0}, overlapped{0};
  std::mutex lock;
  std::vector<std::vector<int>> seen(threads);
  auto write = [&](int t, int i) {
    if (++running > 1) ++overlapped;
    {
      std::scoped_lock guard(lock);
      seen[t].push_back(i);
    }
    --running;
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < steps; ++i) {
        if (i % 2 == 0) {
          // Thread and step are captured by value, as the write may run after the loop has moved
          // on.
          EXPECT_TRUE(writers.enqueue("a.db", 1, [&, t, i]() -> std::optional<WriterCompaction> {
            write(t, i);
            return std::nullopt;
          }));
        } else {
          // Odd steps wait for their result while even ones are left in the queue, so each thread
          // keeps switching between the two paths and its numbers must still come out in order.
          EXPECT_TRUE(writers.run("a.db", 1, [&, t, i]() -> Status {
            write(t, i);
            return {};
          }));
        }
      }
    });
  for (auto& w : workers) w.join();
  ASSERT_TRUE(writers.waitIdle(10s));
  EXPECT_EQ(overlapped, 0);
  for (int t = 0; t < threads; ++t) {
    // Checked before the loop indexes the list, which would run past its end if a write were
    // missing.
    ASSERT_EQ(seen[t].size(), size_t{steps});
    for (int i = 0; i < steps; ++i) EXPECT_EQ(seen[t][i], i) << "thread " << t;
  }
}
