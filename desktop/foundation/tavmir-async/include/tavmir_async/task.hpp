#pragma once

// The coroutine type of every asynchronous operation (`Task<T>`), and the executor that
// runs tasks. What a header needs to declare asynchronous functions, and no more.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavmir_async {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

template <typename T>
using Task = asio::awaitable<T>;

}  // namespace tavmir_async
