// I/O threads: the loop every I/O thread runs, and a set of event loops with one thread each, so
// that connections pinned to one of them never hand work to another thread.
#pragma once
#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace tandem {

// Runs `io` on the calling thread until it runs out of work. A handler that throws (a library
// throwing inside a composed operation) does not end the process: the line is logged and the
// loop goes on.
void runIoThread(boost::asio::io_context& io);

class IoContextPool {
 public:
  // `threads` loops (at least one), each run by a thread of its own for the life of the process.
  explicit IoContextPool(unsigned threads);
  IoContextPool(const IoContextPool&) = delete;
  IoContextPool& operator=(const IoContextPool&) = delete;

  // The loops in turn, for spreading connections; any thread.
  boost::asio::io_context& next();
  size_t size() const { return contexts_.size(); }
  // Every loop stops running handlers: what they hold stays where it stands.
  void stop();
  // Every loop stops once it has run what is queued on it now (such as closes of its sockets
  // asked for just before, from any thread).
  void stopAfterQueued();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::atomic<size_t> next_{0};
};

}  // namespace tandem
