// The owner's decisions, with systemd played by a script of answers: which
// generation takes new players after a reload, a failed start, a stop in
// flight, a generation that cannot run, and one whose wait has ended.
#include "generation/owner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "generation/state.hpp"

namespace fs = std::filesystem;
using namespace quelvane;

namespace {

std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Answers by the start of the command line (without the folder of the
// helpers), the longest match first; anything else succeeds with no
// output. Every call is recorded.
struct ScriptedRunner final : Runner {
    std::string here;
    std::map<std::string, std::function<Ran()>> answers;
    std::vector<std::string> calls;
    Ran run(const std::vector<std::string>& argv, Errors) override {
        std::string line = joined(argv);
        if (line.starts_with(here + "/")) line.erase(0, here.size() + 1);
        calls.push_back(line);
        const std::function<Ran()>* best = nullptr;
        size_t length = 0;
        for (const auto& [prefix, answer] : answers)
            if (line.starts_with(prefix) && prefix.size() >= length) {
                best = &answer;
                length = prefix.size();
            }
        return best ? (*best)() : Ran{};
    }
    bool called(const std::string& prefix) const {
        return std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return c.starts_with(prefix); });
    }
};

Ran says(std::string out, int status = 0) { return Ran{status, std::move(out)}; }

struct OwnerTest : ::testing::Test {
    fs::path root = fs::path(::testing::TempDir()) /
                    ("quelvane-owner-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    OwnerPlaces places;
    ScriptedRunner systemd;

    void SetUp() override {
        fs::remove_all(root);
        fs::create_directories(root / "run");
        fs::create_directories(root / "lib");
        places = OwnerPlaces{(root / "run").string(), (root / "held").string(), (root / "config.json").string(),
                             (root / "lib").string()};
        systemd.here = places.Here;
        std::ofstream(root / "held") << "127.0.0.1:25565\n";
        // The steering's program in place, as the reload's first step leaves it.
        std::ofstream(root / "lib/steer.bpf.o") << "program";
        std::ofstream(root / "run/steer.bpf.o") << "program";
        systemd.answers["systemctl show -p ActiveState"] = [] { return says("active\n"); };
        systemd.answers["quelvane-generation"] = [] { return says("127.0.0.1:25565\n"); };
    }
    void TearDown() override { fs::remove_all(root); }

    void units(std::string listed) {
        systemd.answers["systemctl list-units"] = [listed] { return says(listed); };
    }
    void state(DayTwoState s) { ASSERT_TRUE(storeState(places.RunDir, s)); }
    DayTwoState state() {
        auto s = loadState(places.RunDir);
        EXPECT_TRUE(s);
        return s ? *s : DayTwoState{};
    }
    void generationFiles(std::uint32_t n) {
        std::ofstream(root / "run" / (std::to_string(n) + ".json")) << "{}";
        std::ofstream(root / "run" / (std::to_string(n) + ".public")) << "127.0.0.1:25565\n";
    }
    bool hasFiles(std::uint32_t n) { return fs::exists(root / "run" / (std::to_string(n) + ".json")); }
};

}  // namespace

// The new generation takes new players, and the older one drains.
TEST_F(OwnerTest, ReloadSwitchesAndRetiresTheOthers) {
    state(DayTwoState{1, 1, 1, false, false});
    units("quelvane@1.service loaded active running x\n");
    Owner owner(places, systemd);
    EXPECT_EQ(owner.reload(), 0);
    EXPECT_EQ(state().Current, 2u);
    EXPECT_EQ(state().Last, 2u);
    EXPECT_TRUE(systemd.called("systemctl start quelvane@2.service"));
    EXPECT_TRUE(systemd.called("systemctl start --no-block quelvane-drain@1.service"));
}

// A number that a unit still has is never given again, whatever the state
// says: a lost or lowered record of the last number.
TEST_F(OwnerTest, NumbersPastEveryUnitThatIsThere) {
    state(DayTwoState{0, 1, 1, false, false});
    units("quelvane@1.service loaded active running x\nquelvane-drain@5.service loaded active running x\n");
    Owner owner(places, systemd);
    EXPECT_EQ(owner.reload(), 0);
    EXPECT_EQ(state().Current, 6u);
    EXPECT_TRUE(systemd.called("systemctl start quelvane@6.service"));
    EXPECT_FALSE(systemd.called("systemctl start --no-block quelvane-drain@5"));  // it drains already
}

// A start that fails gives the new players back to the generation that
// had them, and the failed one leaves nothing behind.
TEST_F(OwnerTest, FailedStartRestoresTheCurrentGeneration) {
    state(DayTwoState{1, 1, 1, false, false});
    units("quelvane@1.service loaded active running x\n");
    systemd.answers["systemctl start quelvane@2.service"] = [] { return says("", 1); };
    systemd.answers["quelvane-generation"] = [this] {
        generationFiles(2);
        return says("127.0.0.1:25565\n");
    };
    Owner owner(places, systemd);
    EXPECT_EQ(owner.reload(), 1);
    EXPECT_EQ(state().Current, 1u);
    EXPECT_TRUE(systemd.called("systemctl stop quelvane@2.service"));
    EXPECT_FALSE(systemd.called("systemctl start --no-block quelvane-drain@1"));
    EXPECT_FALSE(hasFiles(2));
}

// An operator's stop that comes while the reload waits for its generation's
// start wins: the reload retires nothing and names nothing current.
TEST_F(OwnerTest, StopDuringTheReloadsStartWins) {
    state(DayTwoState{1, 1, 1, false, false});
    units("quelvane@1.service loaded active running x\n");
    Owner owner(places, systemd);
    systemd.answers["systemctl start quelvane@2.service"] = [&] {
        ScriptedRunner other;
        Owner(places, other).stop();  // the service's stop, in another process
        return says("");
    };
    EXPECT_EQ(owner.reload(), 0);
    EXPECT_TRUE(state().Stopped);
    EXPECT_EQ(state().Current, 0u);
    EXPECT_FALSE(systemd.called("systemctl start --no-block quelvane-drain@1"));
    // And a reload that comes after the stop changes nothing.
    systemd.calls.clear();
    EXPECT_EQ(owner.reload(), 1);
    EXPECT_FALSE(systemd.called("systemctl start quelvane@"));
}

// What a generation that cannot run leads to, by what the state and systemd
// say: nothing where the service stops or N was not current, the newest
// older generation that runs where there is one, else a restart that never
// replaces an operator's job.
TEST_F(OwnerTest, FailedGenerationFallsBackOnlyWhereItWasCurrent) {
    struct Case {
        const char* what;
        DayTwoState before;
        const char* listed;
        bool serviceJob;
        std::uint32_t current;   // after
        const char* expected;    // a call that must be made, or ""
        const char* forbidden;   // a call that must not be
    };
    const char* both = "quelvane@2.service loaded active running x\nquelvane@3.service loaded failed failed x\n";
    const char* alone = "quelvane@3.service loaded failed failed x\n";
    for (const Case c : {
             Case{"older runs", {3, 3, 3, false, false}, both, false, 2, "quelvane-steer attach", "systemctl restart"},
             Case{"none older", {3, 3, 3, false, false}, alone, false, 3, "systemctl restart --no-block --job-mode=fail",
                  "quelvane-steer"},
             Case{"not current", {4, 4, 4, false, false}, both, false, 4, "", "systemctl restart"},
             Case{"stopping", {3, 0, 3, true, false}, both, false, 0, "", "systemctl restart"},
             Case{"service job", {3, 3, 3, false, false}, both, true, 3, "", "systemctl restart"},
         }) {
        SCOPED_TRACE(c.what);
        systemd.calls.clear();
        state(c.before);
        units(c.listed);
        systemd.answers["systemctl show -p MainPID"] = [] { return says("4242\n"); };
        const bool job = c.serviceJob;
        systemd.answers["systemctl list-jobs --no-legend --plain quelvane.service"] = [job] {
            return says(job ? "17 quelvane.service stop running\n" : "");
        };
        Owner owner(places, systemd);
        EXPECT_EQ(owner.failed(3), 0);
        EXPECT_EQ(state().Current, c.current);
        if (*c.expected) {
            EXPECT_TRUE(systemd.called(c.expected));
        }
        EXPECT_FALSE(systemd.called(c.forbidden));
    }
    // The steering's attach was asked for generation 2's process.
    state(DayTwoState{3, 3, 3, false, false});
    units(both);
    systemd.answers.erase("systemctl list-jobs --no-legend --plain quelvane.service");
    systemd.calls.clear();
    Owner(places, systemd).failed(3);
    EXPECT_TRUE(systemd.called("quelvane-steer attach " + places.RunDir + " 2 4242"));
    EXPECT_TRUE(systemd.called("systemctl stop --no-block quelvane-drain@2.service"));
}

// A generation whose wait has ended stops, unless it took new players again.
TEST_F(OwnerTest, RetiredGenerationStopsUnlessCurrent) {
    state(DayTwoState{3, 2, 3, false, false});
    generationFiles(2);
    Owner owner(places, systemd);
    EXPECT_EQ(owner.retired(2, WaitOutcome{"success", "0", "14400"}), 0);
    EXPECT_FALSE(systemd.called("systemctl stop quelvane@2.service"));
    EXPECT_TRUE(hasFiles(2));

    state(DayTwoState{3, 3, 3, false, false});
    EXPECT_EQ(owner.retired(2, WaitOutcome{"exit-code", "1", "14400"}), 0);
    EXPECT_TRUE(systemd.called("systemctl stop quelvane@2.service"));
    EXPECT_FALSE(hasFiles(2));
}

// The package's side: handed over before another build is unpacked (its
// files written, for a build that reads only those), adopted after.
TEST_F(OwnerTest, HandOverAndAdopt) {
    Owner owner(places, systemd);
    EXPECT_EQ(owner.handOver(), 0);  // nothing started: nothing written
    EXPECT_FALSE(fs::exists(root / "run/state.json"));
    state(DayTwoState{4, 4, 4, false, false});
    EXPECT_EQ(owner.handOver(), 0);
    EXPECT_TRUE(state().HandedOver);
    EXPECT_TRUE(fs::exists(root / "run/current"));
    EXPECT_EQ(owner.adopt(), 0);
    EXPECT_FALSE(state().HandedOver);
    EXPECT_FALSE(fs::exists(root / "run/current"));
    EXPECT_EQ(state().Current, 4u);
}
