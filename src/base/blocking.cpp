#include "base/blocking.hpp"

namespace tandem {

boost::asio::thread_pool& blockingPool() {
  static auto* pool = new boost::asio::thread_pool(64);  // lives until _exit
  return *pool;
}

boost::asio::thread_pool& writerPool() {
  static auto* pool = new boost::asio::thread_pool(64);  // lives until _exit
  return *pool;
}

}  // namespace tandem
