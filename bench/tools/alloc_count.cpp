// libqvb-alloc-count.so: counts heap allocations of the process it is
// preloaded into (LD_PRELOAD), for bench/syscalls.sh.
//
// Every malloc, calloc, realloc and aligned allocation (operator new goes
// through malloc) adds one to a counter and its size to a byte total; free
// adds to its own counter. On SIGUSR2 the counters are appended as one line,
// "allocs=N frees=N bytes=N", to the file named by QVB_ALLOC_OUT, so a script
// can take a snapshot before and after a known number of connections and
// divide the difference. The real work is left to glibc's __libc_* entries,
// which need no dlsym and so cannot recurse.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<unsigned long long> gAllocs{0}, gFrees{0}, gBytes{0};
int gOut = -1;

void counted(size_t size) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    gBytes.fetch_add(size, std::memory_order_relaxed);
}

// Async-signal-safe decimal.
char* putNumber(char* at, unsigned long long v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *at++ = digits[--n];
    return at;
}

char* putText(char* at, const char* text) {
    while (*text) *at++ = *text++;
    return at;
}

void onSnapshot(int) {
    int saved = errno;
    char line[128];
    char* at = putText(line, "allocs=");
    at = putNumber(at, gAllocs.load(std::memory_order_relaxed));
    at = putText(at, " frees=");
    at = putNumber(at, gFrees.load(std::memory_order_relaxed));
    at = putText(at, " bytes=");
    at = putNumber(at, gBytes.load(std::memory_order_relaxed));
    *at++ = '\n';
    if (gOut >= 0) (void)!write(gOut, line, static_cast<size_t>(at - line));
    errno = saved;
}

__attribute__((constructor)) void setUp() {
    const char* path = getenv("QVB_ALLOC_OUT");
    if (!path) return;
    gOut = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSnapshot;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, nullptr);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    counted(size);
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    counted(n * size);
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
    counted(size);
    return __libc_realloc(p, size);
}

void free(void* p) {
    if (p) gFrees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}

void* memalign(size_t align, size_t size) {
    counted(size);
    return __libc_memalign(align, size);
}

void* aligned_alloc(size_t align, size_t size) {
    counted(size);
    return __libc_memalign(align, size);
}

int posix_memalign(void** out, size_t align, size_t size) {
    counted(size);
    void* p = __libc_memalign(align, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
