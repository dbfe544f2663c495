#pragma once
// The programs that the generations program asks for things (systemctl
// above all, and the helpers installed beside it), run without a shell.
// Behind an interface, so that the owner's decisions can be tried without
// systemd (tests/generation/owner_test.cpp).
#include <string>
#include <vector>

namespace quelvane {

struct Ran {
    int Status = 0;   // the exit status; 128 + N for signal N; 127 where it could not be run
    std::string Out;  // its standard output (its standard error goes to ours, the journal)
    bool ok() const { return Status == 0; }
};

// Whether the program's standard error reaches ours or is dropped (the
// shell's 2>/dev/null: a failure that is expected and told otherwise).
enum class Errors { Shown, Dropped };

class Runner {
public:
    virtual ~Runner() = default;
    // argv[0] is a path, or a name looked up in PATH.
    virtual Ran run(const std::vector<std::string>& argv, Errors errors = Errors::Shown) = 0;
};

// Runs programs for real: posix_spawn, standard output read to its end,
// then waited for.
class SpawnRunner final : public Runner {
public:
    Ran run(const std::vector<std::string>& argv, Errors errors = Errors::Shown) override;
};

}  // namespace quelvane
