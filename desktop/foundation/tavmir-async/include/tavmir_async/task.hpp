#pragma once

// The coroutine type of every asynchronous operation (`Task<T>`), the executor that runs
// tasks, and `use_awaitable` (an Asio operation awaited in a task). What a header needs to
// declare asynchronous functions, and no more.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavmir_async {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

template <typename T>
using Task = asio::awaitable<T>;

}  // namespace tavmir_async
