// The hosts file answered from memory gives what a lookup through the
// resolver library gives for the same file: the same addresses, in the same
// order. Both are asked in a child process in a mount namespace of its own,
// where the test's file is bound over /etc/hosts; the library is asked with
// its hosts file only, so that nothing leaves the machine.
#include <gtest/gtest.h>

#include <ares.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "names/address_order.hpp"
#include "names/resolver.hpp"
#include "support/loopback.hpp"

namespace quelvane {
namespace {

using namespace std::string_literals;

std::string join(const std::vector<Endpoint>& eps) {
    std::string out;
    for (const Endpoint& ep : eps) out += (out.empty() ? "" : " ") + ep.text();
    return out;
}

// The library's answer from the hosts file alone; "-" when it has none.
std::string theirs(const std::string& name) {
    ares_channel channel;
    ares_options opts{};
    char files[] = "f";
    opts.lookups = files;
    if (ares_init_options(&channel, &opts, ARES_OPT_LOOKUPS) != ARES_SUCCESS) return "init failed";
    std::string out = "pending";
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    auto done = [](void* arg, int status, int, ares_addrinfo* info) {
        auto& text = *static_cast<std::string*>(arg);
        std::vector<Endpoint> eps;
        for (auto* n = status == ARES_SUCCESS && info ? info->nodes : nullptr; n; n = n->ai_next) {
            Endpoint ep;
            std::memcpy(&ep.Addr, n->ai_addr, n->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            eps.push_back(ep);
        }
        text = eps.empty() ? "-" : join(eps);
        if (info) ares_freeaddrinfo(info);
    };
    // The hosts file is read at once: the answer comes before this returns.
    ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, done, &out);
    ares_destroy(channel);
    return out;
}

// Ours, from the files alone; "-" when the name servers would be asked.
std::string ours(Resolver& resolver, const std::string& name) {
    auto found = resolver.fromFiles(name, 0);
    if (!found) return "-";
    if (!*found) return "failed: " + found->error();
    orderByPreference(**found);
    return join(**found);
}

bool mapRootTo(uid_t uid, gid_t gid) {
    auto put = [](const char* path, const std::string& text) {
        int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return ok;
    };
    return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

struct Answers {
    bool skipped = false;
    std::map<std::string, std::pair<std::string, std::string>> byName;  // ours, theirs
};

// Asks both for every name, with `hosts` as /etc/hosts.
Answers ask(const std::string& hosts, const std::vector<std::string>& names) {
    const auto path = std::filesystem::temp_directory_path() / ("quelvane-hosts-" + std::to_string(::getpid()));
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << hosts;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        const bool isolated = ::unshare(CLONE_NEWNS) == 0 ||
                              (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && mapRootTo(uid, gid));
        if (!isolated || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        auto loop = test::newLoop();
        Resolver& resolver = Resolver::of(*loop);
        std::string out;
        for (const std::string& name : names) out += name + "\t" + ours(resolver, name) + "\t" + theirs(name) + "\n";
        const bool written = ::write(pipeFds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::filesystem::remove(path);
    Answers answers;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        answers.skipped = true;
        return answers;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the child failed");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        answers.byName[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
    }
    return answers;
}

struct Case {
    std::string hosts;
    std::vector<std::string> names;
};

TEST(HostsAnswers, SameAsTheResolverLibrary) {
    const Case cases[] = {
        {"127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n",
         {"localhost", "LocalHost", "localhost.", "nosuch"}},
        // Names not in the file: localhost is still the loopback.
        {"", {"localhost", "example"}},
        {"10.0.0.1 Alpha alpha-alias # comment\n10.0.0.2 beta beta.\n#10.0.0.3 gone\n",
         {"alpha", "ALPHA", "alpha-alias", "beta", "beta.", "gone", "alpha.", "#10.0.0.3"}},
        // Both families, and addresses this machine cannot reach: the order of
        // preference, not the file's.
        {"10.0.0.5 dual\n2001:db8::1 dual\n127.0.0.1 dual\n::1 dual\n::ffff:127.0.0.1 dual\n",
         {"dual"}},
        {"2001:db8::2 six\n2001:db8::3 six\n10.1.0.1 six\n10.0.0.6 six\n169.254.0.1 six\nfe80::1 six\n", {"six"}},
        {"  10.0.0.4\tleading \v vtab\f formfeed \r\n10.0.0.5 crlf\r\n10.0.0.6\n1.2.3.4.5 bad\n",
         {"leading", "vtab", "formfeed", "crlf", "bad"}},
        {"fe80::1%lo zoned\n0x7f.1 hex\n10.0.0.7 twice twice\n10.0.0.8 last", {"zoned", "hex", "twice", "last"}},
    };
    for (const Case& c : cases) {
        Answers answers = ask(c.hosts, c.names);
        if (answers.skipped) GTEST_SKIP() << "no mount namespace for a hosts file of the test's own";
        for (const std::string& name : c.names) {
            auto& [mine, library] = answers.byName[name];
            EXPECT_EQ(mine, library) << "name \"" << name << "\" in:\n" << c.hosts;
        }
    }
}

// Where releases of the library differ from one another, or one gives no
// definite answer, one reading holds:
// a name has the addresses of its own lines only (newer releases merge the
// lines that share an address or a name: ip6-localhost would get 127.0.0.1);
// the names under localhost that the file does not have are the loopback; a
// line with a zero byte counts for nothing, and the next line is a line of
// its own; a short IPv4 address is the network it names (the library fills
// in only the bytes written, and leaves the others as they happen to be:
// 127.1 has been seen as 127.1.149.2 on arm64).
TEST(HostsAnswers, WhereTheLibraryHasNoSingleAnswer) {
    const Case c{"10.0.0.1 alpha beta\n10.0.0.2 beta\n127.0.0.1 localhost\n::1 localhost ip6-localhost\n"
                 "10.0.0.9 nul\0tail\n10.0.0.10 after\n127.1 short\n"s,
                 {"alpha", "ip6-localhost", "foo.localhost", "localhost", "nul", "tail", "after", "short"}};
    Answers answers = ask(c.hosts, c.names);
    if (answers.skipped) GTEST_SKIP() << "no mount namespace for a hosts file of the test's own";
    EXPECT_EQ(answers.byName["alpha"].first, "10.0.0.1:0");
    EXPECT_EQ(answers.byName["ip6-localhost"].first, "[::1]:0");
    const std::string localhost = answers.byName["localhost"].first;
    EXPECT_TRUE(localhost == "[::1]:0 127.0.0.1:0" || localhost == "127.0.0.1:0 [::1]:0") << localhost;
    EXPECT_EQ(answers.byName["nul"].first, "-");
    EXPECT_EQ(answers.byName["tail"].first, "-");
    EXPECT_EQ(answers.byName["after"].first, "10.0.0.10:0");
    EXPECT_EQ(answers.byName["short"].first, "127.1.0.0:0");
    const std::string loopback = answers.byName["foo.localhost"].first;
    EXPECT_TRUE(loopback == "[::1]:0 127.0.0.1:0" || loopback == "127.0.0.1:0 [::1]:0") << loopback;
}

}  // namespace
}  // namespace quelvane
