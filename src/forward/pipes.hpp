#pragma once
// A pool of kernel pipes for zero-copy relaying, one pool per event loop,
// closed with the loop. A direction takes a pipe only while bytes are in
// flight and gives it back empty, so an idle pair holds no pipe.
//
// Pipe memory is budgeted. The kernel gives an unprivileged user at most
// fs.pipe-user-pages-soft pages of pipe buffers, for all of its processes
// together; past that every new pipe gets two pages and cannot grow. The
// service keeps to half of that limit, shared out among its loops, and each
// loop sizes its pipes so that several fit in its share. When a loop's share
// is spent, or the kernel gives a pipe too small to be worth a splice (some
// other process of the same user spent the budget), takePipe returns no pipe
// and the relay copies through a buffer instead.
#include <cstddef>
#include <cstdint>

#include "platform/loop.hpp"

namespace quelvane {

inline constexpr size_t kMaxPipeCapacity = 1 << 20;  // bytes a pipe is asked to hold at most

struct Pipe {
    int ReadFd = -1;
    int WriteFd = -1;
    uint32_t Capacity = 0;  // what the kernel really gave, in bytes
    explicit operator bool() const { return ReadFd >= 0; }
};

// Shares the service's pipe budget out among `loops` loops, from the kernel's
// limits as they are now. Called once at start-up, before the loops run;
// without it each thread budgets as if it were the only loop.
void budgetPipes(unsigned loops);

// A pipe from the loop's pool, or a new one within the loop's share; an
// empty Pipe when the share is spent or none can be made (out of
// descriptors, or too small a pipe), in which case the caller copies
// through a buffer. On the loop's thread.
Pipe takePipe(Loop& loop);

// Returns an empty pipe to the pool of `loop`, the loop it was taken on (or
// closes it when the pool is full). A pipe that may still hold bytes must go
// to closePipe instead. Either is called by whoever runs the loop's work:
// its thread, or the one that destroys it, which gives back what the loop's
// tasks held before the pool is closed.
void givePipe(Loop& loop, Pipe& pipe);

void closePipe(Loop& loop, Pipe& pipe);

// Pipes waiting in the loop's pool, pipes taken from it and not yet given
// back or closed, and the pages both hold and may hold (for tests and
// benchmarks).
size_t pooledPipes(Loop& loop);
size_t pipesInUse(Loop& loop);
size_t pipePagesHeld(Loop& loop);
size_t pipePageShare();

}  // namespace quelvane
