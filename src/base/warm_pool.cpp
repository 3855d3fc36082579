#include "base/warm_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

namespace tandem {

WarmPool& mcpBlockingPool() {
  static auto* pool = new WarmPool(64);  // lives until _exit
  return *pool;
}

WarmPool::WarmPool(size_t threads) {
  workers_.reserve(threads);
  threads_.reserve(threads);
  for (size_t k = 0; k < threads; ++k) {
    workers_.push_back(std::make_unique<Worker>());
    threads_.emplace_back([this, w = workers_.back().get()] { run(*w); });
  }
}

WarmPool::~WarmPool() {
  {
    std::scoped_lock guard(lock_);
    stopping_ = true;
  }
  for (auto& w : workers_) w->wake.notify_one();
  for (auto& t : threads_) t.join();
}

void WarmPool::post(std::move_only_function<void()> job) {
  Worker* worker = nullptr;
  {
    std::scoped_lock guard(lock_);
    if (idle_.empty()) {
      waiting_.push_back(std::move(job));
      return;
    }
    worker = idle_.back();
    idle_.pop_back();
    worker->job = std::move(job);
  }
  worker->wake.notify_one();
}

void WarmPool::run(Worker& self) {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock guard(lock_);
      if (!waiting_.empty()) {
        job = std::move(waiting_.front());
        waiting_.pop_front();
      } else {
        if (stopping_) return;
        idle_.push_back(&self);
        self.wake.wait(guard, [&] { return static_cast<bool>(self.job) || stopping_; });
        if (!self.job) {
          // Stopping: this worker leaves the idle list, and posts no longer reach it.
          std::erase(idle_, &self);
          continue;
        }
        job = std::exchange(self.job, nullptr);
      }
    }
    try {
      job();
    } catch (...) {
    }
  }
}

namespace {

// What the caller of runSpread and its helpers share. A helper may start after the caller has
// returned; it then finds no run left and touches nothing but this.
struct Spread {
  std::atomic<size_t> next{0};
  size_t n = 0;
  size_t chunk = 1;
  const std::function<void(size_t, size_t)>* body = nullptr;  // valid while a run is unclaimed
  std::mutex lock;
  std::condition_variable finished;
  size_t done = 0;             // guarded by lock
  std::exception_ptr failure;  // guarded by lock; the first run that threw

  // Takes and runs runs until none is left.
  void work() {
    for (;;) {
      size_t begin = next.fetch_add(chunk);
      if (begin >= n) return;
      size_t end = std::min(n, begin + chunk);
      std::exception_ptr thrown;
      try {
        (*body)(begin, end);
      } catch (...) {
        thrown = std::current_exception();
      }
      std::scoped_lock guard(lock);
      if (thrown && !failure) failure = std::move(thrown);
      done += end - begin;
      if (done == n) finished.notify_all();
    }
  }
};

}  // namespace

void runSpread(WarmPool& pool, size_t n, size_t chunk, size_t helpers,
               const std::function<void(size_t begin, size_t end)>& body) {
  if (n == 0) return;
  auto spread = std::make_shared<Spread>();
  spread->n = n;
  spread->chunk = std::max<size_t>(chunk, 1);
  spread->body = &body;
  size_t runs = (n + spread->chunk - 1) / spread->chunk;
  for (size_t k = 0; k + 1 < runs && k < helpers; ++k) pool.post([spread] { spread->work(); });
  spread->work();
  std::unique_lock guard(spread->lock);
  spread->finished.wait(guard, [&] { return spread->done == n; });
  if (spread->failure) std::rethrow_exception(spread->failure);
}

}  // namespace tandem
