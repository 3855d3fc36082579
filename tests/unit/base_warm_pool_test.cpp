// The pool that hands each job to the thread that went idle last.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <set>
#include <thread>
#include <vector>

#include "base/warm_pool.hpp"

using namespace tandem;

namespace {

// Runs one job and waits for it: the id of the thread that ran it.
std::thread::id runOne(WarmPool& pool) {
  std::promise<std::thread::id> ran;
  auto got = ran.get_future();
  pool.post([&] { ran.set_value(std::this_thread::get_id()); });
  return got.get();
}

// Holds every thread of a pool of `threads` in a job that runs `then` once released; returns
// when all of them are held.
class HeldPool {
 public:
  HeldPool(WarmPool& pool, int threads, std::function<void()> then = [] {}) : started_(threads) {
    std::shared_future<void> gate = release_.get_future().share();
    for (int k = 0; k < threads; ++k)
      pool.post([this, gate, then] {
        started_.count_down();
        gate.wait();
        then();
      });
    started_.wait();
  }
  void release() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::latch started_;
};

}  // namespace

TEST(WarmPool, OneCallAfterAnotherStaysOnTheThreadThatWentIdleLast) {
  WarmPool pool(8);
  // Once the thread of a finished job is idle again it is the last one idle, and the next job
  // goes to it.
  // (A thread preempted before it is idle again lets a job go elsewhere now and then; a pool
  // that wakes the thread idle longest would stay on it about one time in eight.)
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // every thread idle
  std::thread::id first = runOne(pool);
  int same = 0;
  for (int k = 0; k < 50; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (runOne(pool) == first) ++same;
  }
  EXPECT_GE(same, 40);
}

TEST(WarmPool, RunsEveryJobWhenMoreComeThanThreadsAndOnDestruction) {
  std::atomic<int> done{0};
  std::set<std::thread::id> threads;
  std::mutex lock;
  {
    WarmPool pool(4);
    // Four jobs hold every thread; the rest wait in order, and throwing ones are dropped.
    HeldPool held(pool, 4, [&] {
      std::scoped_lock g(lock);
      threads.insert(std::this_thread::get_id());
      ++done;
    });
    for (int k = 0; k < 200; ++k)
      pool.post([&, k] {
        if (k % 50 == 0) throw std::runtime_error("dropped");
        ++done;
      });
    held.release();
  }  // the destructor runs what still waits
  EXPECT_EQ(done.load(), 4 + 200 - 4);
  EXPECT_EQ(threads.size(), 4u);
}

TEST(RunSpread, RunsEveryIndexOnceWhetherHelpersComeOrNot) {
  WarmPool pool(4);
  for (size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{5000}}) {
    std::vector<int> runs(n, 0);  // written by whichever thread takes the run, read after
    std::set<std::thread::id> threads;
    std::mutex lock;
    runSpread(pool, n, 64, 3, [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) ++runs[k];
      std::scoped_lock g(lock);
      threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), static_cast<std::ptrdiff_t>(n)) << n;
    EXPECT_LE(threads.size(), 4u) << n;
  }
}

TEST(RunSpread, FinishesOnTheCallerWhenEveryPoolThreadIsBusy) {
  WarmPool pool(2);
  HeldPool held(pool, 2);
  std::set<std::thread::id> threads;
  size_t seen = 0;
  runSpread(pool, 1000, 10, 3, [&](size_t begin, size_t end) {
    threads.insert(std::this_thread::get_id());
    seen += end - begin;
  });
  EXPECT_EQ(seen, 1000u);
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  held.release();  // the helpers posted meanwhile find nothing left when they run
}

TEST(RunSpread, RunsTheRestAndRethrowsWhenARunThrows) {
  WarmPool pool(3);
  std::atomic<size_t> seen{0};
  EXPECT_THROW(runSpread(pool, 640, 64, 3,
                         [&](size_t begin, size_t end) {
                           seen += end - begin;
                           if (begin == 128) throw std::runtime_error("run failed");
                         }),
               std::runtime_error);
  EXPECT_EQ(seen.load(), 640u);
}
