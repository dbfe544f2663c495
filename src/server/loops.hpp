#pragma once
// One event loop per hardware thread. Loop 0 is run by the main thread. Every
// loop accepts connections itself and serves what it accepts.
//
// Failure policy. Only start-up failures end the process. On a loop, failures
// are values: system calls are checked, Asio is used through its
// error_code overloads, and nothing on the data path throws by design. What
// can still throw is running out of memory (a std::bad_alloc from a
// container or an Asio operation). Such an exception ends only the work it
// arose in: an exception leaving a handler unwinds it, which destroys what
// the handler owned (the capture state, the routing frame or the relayed
// pair, and with them their sockets, which close), the loop logs
// "dropped a connection: ..." and runs on. A routing frame ends the same way
// and logs the same line; the accept loop catches its own, so it never stops
// accepting. No exception may unwind through C code: the
// resolver's callbacks catch everything.
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/readiness.hpp"

namespace quelvane {

class Loops {
public:
    explicit Loops(unsigned count);
    ~Loops();

    unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
    asio::io_context& main() { return *contexts_[0]; }
    Readiness& readiness(unsigned i) { return *readiness_[i]; }
    // The loop with the fewest sockets, `preferred` among equals. Read from
    // any loop's thread: the counts are approximate by then.
    unsigned leastLoaded(unsigned preferred) const;
    unsigned load(unsigned i) const { return readiness_[i]->load(); }

    // Runs loops 1.. on threads of their own and loop 0 on the calling thread.
    // Returns only after every loop has been stopped (tests stop them).
    void run();
    void stop();

private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<Readiness*> readiness_;
    std::vector<Guard> guards_;
    std::vector<std::jthread> threads_;
};

// The number of loops the service runs: one per hardware thread.
unsigned loopCount();

}  // namespace quelvane
