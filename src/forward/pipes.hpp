#pragma once
// A pool of kernel pipes for zero-copy relaying, one pool per event loop
// thread. A direction takes a pipe only while bytes are in flight and gives
// it back empty, so an idle pair holds no pipe.
#include <cstddef>

namespace quelvane {

inline constexpr size_t kPipeCapacity = 1 << 20;  // bytes moved per transfer at most

struct Pipe {
    int ReadFd = -1;
    int WriteFd = -1;
    explicit operator bool() const { return ReadFd >= 0; }
};

// A pipe from this thread's pool, or a new one; an empty Pipe when none can be
// made (out of descriptors), in which case the caller copies through a buffer.
Pipe takePipe();

// Returns an empty pipe to this thread's pool (or closes it when the pool is
// full). A pipe that may still hold bytes must go to closePipe instead.
void givePipe(Pipe& pipe);

void closePipe(Pipe& pipe);

// Pipes waiting in this thread's pool, and pipes taken from it and not yet
// given back or closed (for tests and benchmarks).
size_t pooledPipes();
size_t pipesInUse();

}  // namespace quelvane
