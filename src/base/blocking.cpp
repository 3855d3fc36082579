#include "base/blocking.hpp"

namespace tandem {

boost::asio::thread_pool& blockingPool() {
  static auto* pool = new boost::asio::thread_pool(64);  // lives until _exit
  return *pool;
}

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

boost::asio::thread_pool& writerPool() {
  static auto* pool = new boost::asio::thread_pool(64);  // lives until _exit
  return *pool;
}

}  // namespace tandem
