#pragma once
// The socket type of every connection. Bound to the io_context's own executor
// rather than the type-erased one: that keeps a socket at 40 bytes and each
// pending wait at under 100, which is most of what an idle connection costs.
#include <asio/basic_stream_socket.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace quelvane {

using LoopExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<asio::ip::tcp, LoopExecutor>;

// The loop executor behind a coroutine's executor; every task of this program
// runs on an io_context.
inline LoopExecutor loopExecutorOf(const asio::any_io_executor& ex) { return *ex.target<LoopExecutor>(); }

}  // namespace quelvane
