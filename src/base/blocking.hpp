// The blocking pool: SQLite, MySQL, file work and downloads run there, never on the I/O threads.
#pragma once
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/warm_pool.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tandem {

// Builder edits and MCP tool calls have a pool each, so that downloads of minutes and SQLite busy
// waits of seconds on the MCP side never starve a builder's edit. Both are sized for many slow
// calls at once.
boost::asio::thread_pool& blockingPool();     // builder sessions and edit actions
// The website writers' drains: one thread per website that has writes queued, so one website
// waiting on a lock never holds up another.
boost::asio::thread_pool& writerPool();

namespace detail {
inline void postJob(boost::asio::thread_pool& pool, std::move_only_function<void()> job) {
  boost::asio::post(pool, std::move(job));
}
inline void postJob(WarmPool& pool, std::move_only_function<void()> job) { pool.post(std::move(job)); }
}  // namespace detail

// Runs `f` on the blocking pool and resumes the calling coroutine on its own executor with the
// result. `f` is taken by reference: it lives in the caller's full expression, which outlasts
// the await (g++ 12 mishandles lambdas copied into coroutine parameters).
template <class Pool, class F>
auto runBlockingOn(Pool& pool, F&& f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr failure;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        detail::postJob(pool, [&, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) f();
            else result.emplace(f());
          } catch (...) {
            failure = std::current_exception();
          }
          auto hex = asio::get_associated_executor(handler, ex);
          asio::post(hex, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// runBlockingOn the builders' pool.
template <class F>
auto runBlocking(F&& f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  co_return co_await runBlockingOn(blockingPool(), f);
}

}  // namespace tandem
