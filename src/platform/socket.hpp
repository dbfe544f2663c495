#pragma once
// The socket type of every connection. Bound to the io_context's own executor
// rather than the type-erased one: that keeps a socket at 40 bytes and each
// pending wait at under 100, which is most of what an idle connection costs.
#include <system_error>

#include <asio/detail/config.hpp>
#include <asio/version.hpp>

// Socket::adopt writes Asio's own record of a socket's state, which is not
// part of its interface. That record was checked for the 1.22 series with
// its epoll reactor; anything else must be checked again before it is used.
#if ASIO_VERSION < 102200 || ASIO_VERSION >= 102300
#error "Socket::adopt sets Asio's internal socket state: check it against this Asio version"
#endif
#if !defined(ASIO_HAS_EPOLL) || defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#error "Socket::adopt assumes Asio's epoll reactor, which deregisters a descriptor by closing it"
#endif

#include <asio/basic_stream_socket.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace quelvane {

using LoopExecutor = asio::io_context::executor_type;

class Socket : public asio::basic_stream_socket<asio::ip::tcp, LoopExecutor> {
public:
    using basic_stream_socket::basic_stream_socket;

    // Takes a descriptor that was made non-blocking when it was created
    // (accept4 or socket with SOCK_NONBLOCK) and was never duplicated. Asio
    // cannot be told either fact through its interface: it would spend an
    // ioctl to make the descriptor non-blocking before the first wait, and an
    // epoll_ctl to deregister it before closing, on every connection.
    std::error_code adopt(const asio::ip::tcp& protocol, int fd) {
        std::error_code ec;
        assign(protocol, fd, ec);
        if (!ec) {
            namespace ops = asio::detail::socket_ops;
            auto& state = impl_.get_implementation().state_;
            state = static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
        }
        return ec;
    }
};

// The loop executor behind a coroutine's executor; every task of this program
// runs on an io_context.
inline LoopExecutor loopExecutorOf(const asio::any_io_executor& ex) { return *ex.target<LoopExecutor>(); }

}  // namespace quelvane
