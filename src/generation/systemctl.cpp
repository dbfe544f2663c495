/*
 * Spawns a program with its standard output on a pipe, reads that to the end, then reaps the child
 * and returns its output and exit status as one result.
 */
#include "generation/systemctl.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace quelvane {

Ran SpawnRunner::run(const std::vector<std::string>& argv, Errors errors) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "generations: pipe: %s\n", std::strerror(errno));
        return Ran{127, {}};
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (errors == Errors::Dropped)
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        // posix_spawnp returns the error number instead of setting errno.
        std::fprintf(stderr, "generations: run %s: %s\n", argv[0].c_str(), std::strerror(spawned));
        return Ran{127, {}};
    }
    Ran ran;
    char buf[4096];
    // Reading comes before waiting: a child blocked on a full pipe would never exit. The end is
    // seen only once every copy of the write end is closed, ours included.
    for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ran.Out.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return Ran{127, ran.Out};
    // A child that exits with 3 gives 3; one killed by SIGTERM (15) gives 143.
    ran.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

}  // namespace quelvane
