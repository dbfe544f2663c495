#include "forward/pipes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace quelvane {
namespace {

// Enough for the pairs of one loop that are busy at the same moment; more
// would only hold descriptors that idle pairs may need.
constexpr size_t kPoolLimit = 32;

std::vector<Pipe>& pool() {
    thread_local std::vector<Pipe> pipes;
    return pipes;
}

thread_local size_t inUse = 0;

}  // namespace

Pipe takePipe() {
    auto& p = pool();
    if (!p.empty()) {
        Pipe pipe = p.back();
        p.pop_back();
        ++inUse;
        return pipe;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
    // A larger pipe moves more per splice; refused (a per-user limit on pipe
    // memory), the default size still works.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeCapacity));
    ++inUse;
    return Pipe{fds[0], fds[1]};
}

void givePipe(Pipe& pipe) {
    if (!pipe) return;
    auto& p = pool();
    if (p.size() < kPoolLimit) {
        p.push_back(pipe);
        --inUse;
        pipe = {};
    } else {
        closePipe(pipe);
    }
}

void closePipe(Pipe& pipe) {
    if (pipe) --inUse;
    if (pipe.ReadFd >= 0) ::close(pipe.ReadFd);
    if (pipe.WriteFd >= 0) ::close(pipe.WriteFd);
    pipe = {};
}

size_t pooledPipes() { return pool().size(); }

size_t pipesInUse() { return inUse; }

}  // namespace quelvane
