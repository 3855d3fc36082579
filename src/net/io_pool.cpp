#include "net/io_pool.hpp"

#include <exception>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "base/log.hpp"

namespace tandem {

void runIoThread(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      errorLogger().printf("connection failed: {}\n", e.what());
    } catch (...) {
      errorLogger().print("connection failed\n");
    }
  }
}

IoContextPool::IoContextPool(unsigned threads) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    // One thread each: a loop's handlers never run concurrently, so it needs no strands.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    auto* io = contexts_.back().get();
    // The threads and their loops live until the process ends with _exit.
    std::thread([io] {
      auto work = boost::asio::make_work_guard(*io);
      runIoThread(*io);
    }).detach();
  }
}

boost::asio::io_context& IoContextPool::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoContextPool::stop() {
  for (auto& io : contexts_) io->stop();
}

void IoContextPool::stopAfterQueued() {
  for (auto& io : contexts_) boost::asio::post(*io, [io = io.get()] { io->stop(); });
}

}  // namespace tandem
