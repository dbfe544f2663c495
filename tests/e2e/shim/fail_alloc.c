// Preloaded into quelvane by the allocation-failure tests: after SIGUSR2, the
// Nth call of malloc (N read from the file named by QUELVANE_FAIL_ALLOC) fails
// as it would when memory runs out, once; the file then holds "fired".
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);

static atomic_long countdown;
static const char* control;

static void arm(int sig) {
    (void)sig;
    char buf[32] = {0};
    int fd = open(control, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    long v = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) v = v * 10 + (buf[i] - '0');
    atomic_store(&countdown, v);
}

__attribute__((constructor)) static void setup(void) {
    control = getenv("QUELVANE_FAIL_ALLOC");
    if (!control) return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = arm;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, NULL);
}

void* malloc(size_t size) {
    if (atomic_load_explicit(&countdown, memory_order_relaxed) > 0 && atomic_fetch_sub(&countdown, 1) == 1) {
        int fd = open(control, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0) {
            (void)!write(fd, "fired", 5);
            close(fd);
        }
        return NULL;
    }
    return __libc_malloc(size);
}
