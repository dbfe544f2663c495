#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "names/resolver.hpp"
#include "support/fake_dns.hpp"
#include "support/loopback.hpp"

namespace quelvane {
namespace {

using namespace quelvane::test;
using namespace std::chrono_literals;

struct Asker final : LookupOwner {
    Lookup lookup;
    std::optional<Resolved> result;
    explicit Asker(Loop& loop) : lookup(loop, *this) {}
    void start(const std::string& host) {
        if (auto known = lookup.start(host, 25565)) result = std::move(*known);
    }
    void resolved(Resolved r) override { result = std::move(r); }
    void dropLookup() noexcept override {}
};

class ResolverOfALoop : public ::testing::Test {
protected:
    static inline FakeDns dns{{
        {"svc.test", {{"127.0.0.2"}, {}}},
        {"silent.test", {{}, {}, true}},
    }};
    std::unique_ptr<Loop> loop = newLoop();
    void SetUp() override { setNameServers(dns.address()); }
    void TearDown() override { setNameServers(""); }
};

// Lookups under way together share the loop's channel, and nothing is kept
// from one to the next: each asks the name server for both families.
TEST_F(ResolverOfALoop, EveryLookupAsksAnew) {
    const int before = dns.queries();
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<Asker>> askers;
        for (int i = 0; i < 20; ++i) {
            askers.push_back(std::make_unique<Asker>(*loop));
            askers.back()->start("svc.test");
        }
        loop->runFor(5s);
        for (auto& a : askers) {
            ASSERT_TRUE(a->result);
            ASSERT_TRUE(*a->result) << a->result->error().Text;
            ASSERT_EQ((*a->result)->size(), 1u);
            EXPECT_EQ((*a->result)->front().text(), "127.0.0.2:25565");
        }
    }
    EXPECT_EQ(dns.queries() - before, 2 * 2 * 20);
}

// Lookups given up on (clients gone, deadlines passed) while a name server
// stays silent must not pile up behind the one still waited for: the
// channel's questions are bounded, and all end once nobody waits.
TEST_F(ResolverOfALoop, QuestionsGivenUpOnDoNotPileUp) {
    Asker waiting(*loop);
    waiting.start("silent.test");
    ASSERT_TRUE(waiting.lookup.waiting());
    // Not a multiple of the limit: some are left on a channel nobody waits on.
    for (int i = 0; i < 3 * static_cast<int>(Resolver::kForsakenLimit) + 10; ++i) {
        {
            Asker gone(*loop);
            gone.start("silent.test");
        }
        loop->poll();
    }
    Resolver& resolver = Resolver::of(*loop);
    EXPECT_LE(resolver.questionsRunning(), 1 + Resolver::kForsakenLimit);
    EXPECT_TRUE(waiting.lookup.waiting());

    waiting.lookup.cancel();
    loop->poll();
    EXPECT_EQ(resolver.questionsRunning(), 0u);
    const auto start = std::chrono::steady_clock::now();
    loop->runFor(10s);  // nothing left to wait for
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace quelvane
