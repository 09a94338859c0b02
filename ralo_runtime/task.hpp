#pragma once

#include <boost/asio/awaitable.hpp>

namespace ralo_runtime {

// A coroutine on the shared runtime. Coroutine parameters are taken by value:
// a reference parameter dangles once the caller's frame moves on.
template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace ralo_runtime
