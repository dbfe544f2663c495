#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "names/hosts_file.hpp"

namespace quelvane {
namespace {

using namespace std::string_literals;

// The addresses of `name`, as text, in order.
std::vector<std::string> addresses(const HostsTable& table, std::string_view name) {
    std::vector<std::string> out;
    for (const Endpoint& ep : table.find(name)) {
        std::string text = ep.text();
        out.push_back(text.substr(0, text.rfind(':')));  // without the port
    }
    return out;
}

TEST(HostsTable, ReadsTheFileAsTheResolverLibraryDoes) {
    const std::string text =
        "127.0.0.1 localhost\n"
        "::1 localhost ip6-localhost\n"
        "# a comment line\n"
        "10.0.0.1 Alpha alpha-alias beta # a comment after the names\n"
        "10.0.0.2 beta\n"
        "10.0.0.3 gamma.\n"
        "  10.0.0.4\tleading \v vtab\f formfeed \r\n"
        "10.0.0.5 crlf\r\n"
        "10.0.0.6 twice twice TWICE\n"
        "127.1 short4\n"
        "::ffff:10.0.0.9 mapped\n"
        "fe80::1%lo zoned\n"
        "1.2.3.4.5 bad4\n"
        "0x7f.1 hex4\n"
        "10.0.0.7\n"
        "10.0.0.8 zero\0byte\n"s
        "#10.0.0.10 commented\n"
        "10.0.0.11 last-without-newline";
    const HostsTable table = HostsTable::parse(text);
    struct Case {
        const char* name;
        std::vector<std::string> want;
    } cases[] = {
        {"localhost", {"127.0.0.1", "[::1]"}},           // every line of the name, in file order
        {"LOCALHOST", {"127.0.0.1", "[::1]"}},           // ASCII case does not count
        {"alpha", {"10.0.0.1"}},                         // a name's own lines only
        {"ALPHA-ALIAS", {"10.0.0.1"}},                   // aliases
        {"beta", {"10.0.0.1", "10.0.0.2"}},              // alias on one line, name on the next
        {"gamma.", {"10.0.0.3"}},                        // a trailing dot is part of the name
        {"gamma", {}},
        {"alpha.", {}},
        {"leading", {"10.0.0.4"}},                       // any white space separates
        {"vtab", {"10.0.0.4"}},
        {"formfeed", {"10.0.0.4"}},
        {"crlf", {"10.0.0.5"}},
        {"twice", {"10.0.0.6"}},                         // once per line
        {"short4", {"127.1.0.0"}},                       // the library's reading of a short IPv4 address
        {"mapped", {"[::ffff:10.0.0.9]"}},
        {"zoned", {}},                                   // no zone in a hosts file address
        {"bad4", {}},
        {"hex4", {}},
        {"zero", {}},                                    // a line with a zero byte counts for nothing
        {"byte", {}},
        {"commented", {}},
        {"last-without-newline", {"10.0.0.11"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(addresses(table, c.name), c.want) << c.name;
}

class HostsFileVersions : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("quelvane-hosts-" + std::to_string(::getpid()));
    std::filesystem::path path = dir / "hosts";
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    void write(const std::string& text) {
        std::ofstream f(path, std::ios::trunc);
        f << text;
    }
};

// Rewritten in place with the same size, at once.
TEST_F(HostsFileVersions, AChangeIsSeenAtOnce) {
    HostsFile file(path.string());
    write("10.0.0.1 svc\n");
    auto first = file.current(nullptr);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(addresses((*first)->Table, "svc"), std::vector<std::string>{"10.0.0.1"});
    write("10.0.0.2 svc\n");
    auto second = file.current(*first);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(addresses((*second)->Table, "svc"), std::vector<std::string>{"10.0.0.2"});
}

TEST_F(HostsFileVersions, AbsentIsEmptyAndUnreadableFails) {
    HostsFile absent((dir / "none").string());
    auto empty = absent.current(nullptr);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ((*empty)->Table.names(), 0u);

    HostsFile directory(dir.string());  // opens, but cannot be read
    auto failed = directory.current(nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "read " + dir.string() + ": Is a directory");
}

}  // namespace
}  // namespace quelvane
