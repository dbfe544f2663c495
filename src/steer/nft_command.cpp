/*
 * Runs one nft command as a child process and collects its standard output through a pipe. The
 * output is read to its end before the child is waited for, because a child blocked on a full pipe
 * would never exit. Only then does the exit status decide between the text and an error.
 */
#include "steer/nft_command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quelvane {

std::expected<std::string, std::string> runNft(const std::vector<std::string>& args) {
    constexpr const char* kNft = "/usr/sbin/nft";
    if (::access(kNft, X_OK) != 0) return std::unexpected(std::string(kNft) + ": " + std::strerror(errno));
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as descriptor
    // 1 lacks the flag and survives.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    std::string name = "nft";
    argv.push_back(name.data());
    // argv takes pointers to writable characters, so the arguments are copied; the copies must
    // outlive the spawn.
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, kNft, &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns the error number itself, not through errno.
    if (spawned != 0) {
        ::close(out[0]);
        return std::unexpected(std::string("start nft: ") + std::strerror(spawned));
    }
    std::string output;
    char buf[4096];
    // The read ends at 0 once no write end is open, which is why the parent closed its own first.
    for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string("nft failed"));
    return output;
}

}  // namespace quelvane
