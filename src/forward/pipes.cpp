#include "forward/pipes.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/sysctl.hpp"

namespace quelvane {
namespace {

// Enough for the pairs of one loop that are busy at the same moment; more
// would only hold descriptors that idle pairs may need.
constexpr size_t kPoolLimit = 32;
// A loop's share is cut into at least this many pipes, so that several busy
// pairs can splice at once before the rest fall back to copying.
constexpr size_t kPipesPerShare = 8;
// A new pipe has 16 pages before it is resized; the kernel accounts them
// from the start.
constexpr size_t kNewPipePages = 16;
// Below this a splice moves no more than a copy through the relay's buffer
// and costs more system calls.
constexpr size_t kMinUsefulBytes = 32 * 1024;

// The kernel counts pipe buffers in its pages: 4 KiB on most machines, up to
// 64 KiB on some arm64 kernels.
const size_t kPage = [] {
    long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : size_t{4096};
}();

// Pages one loop may hold in pipes; 0 until budgetPipes or the first pipe.
std::atomic<size_t> share{0};

// The kernel does not count the pipes of a process with CAP_SYS_RESOURCE or
// CAP_SYS_ADMIN against its user's budget (root, a container run as root).
bool budgetExempt() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t wanted = (1u << CAP_SYS_RESOURCE) | (1u << CAP_SYS_ADMIN);
    return (data[0].effective & wanted) != 0;
}

size_t shareFor(unsigned loops) {
    const size_t largest = std::max<size_t>(kMaxPipeCapacity / kPage, kNewPipePages);
    // 0 means "no limit"; the hard limit, when set, binds as well.
    size_t soft = readSysctl("/proc/sys/fs/pipe-user-pages-soft").value_or(16384);
    size_t hard = readSysctl("/proc/sys/fs/pipe-user-pages-hard").value_or(0);
    size_t limit = soft == 0 ? hard : (hard == 0 ? soft : std::min(soft, hard));
    // Without a limit, the pool's worth of the largest pipes.
    if (limit == 0) return kPoolLimit * largest;
    // Half: the other half is for the rest of the user's processes, such as
    // the instance that a restart overlaps with.
    size_t share = std::max<size_t>(limit / 2 / std::max(loops, 1u), kNewPipePages);
    // Exempt from the budget, a loop's share is what it is without a limit,
    // the pool's worth of the largest pipes: smaller ones only slow bulk
    // transfers (eight streams on two loops moved about a fifth less through
    // 256 KiB pipes than through 1 MiB ones), and fewer leave the busy pairs
    // beyond them copying (64 streams on four loops moved 5-8 % more with
    // 32 pipes a loop than with 8).
    if (budgetExempt()) share = std::max(share, kPoolLimit * largest);
    return share;
}

size_t loopShare() {
    size_t s = share.load(std::memory_order_relaxed);
    if (s == 0) {
        s = shareFor(1);
        share.store(s, std::memory_order_relaxed);
    }
    return s;
}

// The size a new pipe is asked for: a power of two in pages, at most the
// largest, small enough that kPipesPerShare of them fit in the share.
size_t wantedPages() {
    size_t fit = loopShare() / kPipesPerShare, pages = kNewPipePages;
    while (pages * 2 <= fit && pages * 2 * kPage <= kMaxPipeCapacity) pages *= 2;
    return pages;
}

size_t pagesOf(const Pipe& p) { return (p.Capacity + kPage - 1) / kPage; }

void closeEnds(Pipe& pipe) noexcept {
    if (pipe.ReadFd >= 0) ::close(pipe.ReadFd);
    if (pipe.WriteFd >= 0) ::close(pipe.WriteFd);
    pipe = {};
}

}  // namespace

// One loop's pipes. It lives with the loop rather than with a thread: its
// pipes are closed when the loop is destroyed, on whichever thread, and the
// counts are kept by whoever runs the loop's work, one thread at a time.
class PipePool final : public LoopLocal {
public:
    // Room for the whole pool before any pipe exists, so that giving one
    // back never allocates.
    explicit PipePool(Loop&) { pooled.reserve(kPoolLimit); }
    // After the loop's tasks: every pipe taken has come back.
    ~PipePool() override {
        for (Pipe& p : pooled) closeEnds(p);
    }

    std::vector<Pipe> pooled;
    size_t inUse = 0;
    size_t pagesHeld = 0;  // by the pool's pipes, pooled or in use
};

void budgetPipes(unsigned loops) { share.store(shareFor(loops), std::memory_order_relaxed); }

Pipe takePipe(Loop& loop) {
    PipePool* pool;
    try {
        pool = &loop.local<PipePool>();
    } catch (...) {
        return {};  // no memory for the pool: copy instead
    }
    auto& p = pool->pooled;
    if (!p.empty()) {
        Pipe pipe = p.back();
        p.pop_back();
        ++pool->inUse;
        return pipe;
    }
    const size_t limit = loopShare();
    if (pool->pagesHeld + kNewPipePages > limit) return {};
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
    // Grown as far as the share allows; refused (the user's budget is spent
    // elsewhere, or a smaller fs.pipe-max-size), the pipe keeps its size.
    const size_t wanted = std::min(wantedPages(), limit - pool->pagesHeld);
    if (wanted > kNewPipePages) (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(wanted * kPage));
    const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
    Pipe pipe{fds[0], fds[1], static_cast<uint32_t>(size)};
    if (size < static_cast<int>(kMinUsefulBytes)) {
        closeEnds(pipe);
        return {};
    }
    pool->pagesHeld += pagesOf(pipe);
    ++pool->inUse;
    return pipe;
}

// A pipe exists only once its loop's pool does: finding the pool cannot
// fail here.
void givePipe(Loop& loop, Pipe& pipe) {
    if (!pipe) return;
    PipePool& pool = loop.local<PipePool>();
    if (pool.pooled.size() < kPoolLimit) {
        pool.pooled.push_back(pipe);
        --pool.inUse;
        pipe = {};
    } else {
        closePipe(loop, pipe);
    }
}

void closePipe(Loop& loop, Pipe& pipe) {
    if (pipe) {
        PipePool& pool = loop.local<PipePool>();
        --pool.inUse;
        pool.pagesHeld -= pagesOf(pipe);
    }
    closeEnds(pipe);
}

size_t pooledPipes(Loop& loop) { return loop.local<PipePool>().pooled.size(); }

size_t pipesInUse(Loop& loop) { return loop.local<PipePool>().inUse; }

size_t pipePagesHeld(Loop& loop) { return loop.local<PipePool>().pagesHeld; }

size_t pipePageShare() { return loopShare(); }

}  // namespace quelvane
