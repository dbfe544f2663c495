#pragma once
// A way to write to the log's descriptor that never waits, for the threads
// that must not: a loop writes its turn's lines itself when the reader has
// room for them, and leaves them to the log's writer thread when it has not.
#include <string_view>

namespace quelvane {

// How much of `data` goes in one write: whole lines, at most PIPE_BUF bytes
// (which a pipe takes at once or not at all, so lines from several writers
// never interleave), or PIPE_BUF bytes of a line longer than that.
size_t logPieceLength(std::string_view data);

class LogOutlet {
public:
    // Finds a way to write to `fd` that cannot block, without changing the
    // descriptor: its file status flags (O_NONBLOCK) belong to whoever
    // started the process too. A stream socket, such as the journal's, takes
    // a non-blocking send(); a pipe a write flagged RWF_NOWAIT; /dev/null
    // never blocks. A pipe opened by name (a named pipe, or /dev/fd/N as a
    // shell's process substitution does) refuses that flag, and is then
    // opened again through /proc as a non-blocking description of our own;
    // one another user made (a container runtime's) cannot be. A regular
    // file has no way (a write may wait for the disk), nor has a terminal:
    // then write() takes nothing and everything goes to the writer thread.
    explicit LogOutlet(int fd) noexcept;
    ~LogOutlet();
    LogOutlet(const LogOutlet&) = delete;
    LogOutlet& operator=(const LogOutlet&) = delete;

    // Writes as much of `data` as the descriptor takes now, in pieces of
    // logPieceLength(), and returns how much that was; never waits.
    size_t write(std::string_view data) noexcept;

private:
    void reopen() noexcept;

    enum class Way { None, Send, NoWait, Plain };
    int fd_;
    Way way_ = Way::None;
    bool ownFd_ = false;  // fd_ is the description reopen() made
};

}  // namespace quelvane
