// The day-two state file: replaced whole, read back as written, a torn or
// missing file, and the files of the build before this one (imported on an
// upgrade, written for a downgrade).
#include "generation/state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace quelvane;

namespace {

struct StateDir : ::testing::Test {
    fs::path dir = fs::path(::testing::TempDir()) /
                   ("quelvane-state-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    void put(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
    std::string read(const std::string& name) {
        std::ifstream in(dir / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    DayTwoState load() {
        auto s = loadState(dir.string());
        EXPECT_TRUE(s) << s.error();
        return s ? *s : DayTwoState{};
    }
};

bool same(const DayTwoState& a, const DayTwoState& b) {
    return a.Last == b.Last && a.Current == b.Current && a.Steered == b.Steered && a.Stopped == b.Stopped &&
           a.HandedOver == b.HandedOver;
}

}  // namespace

TEST(StateText, ReadsBackWhatItWrites) {
    for (const DayTwoState s : {DayTwoState{}, DayTwoState{7, 7, 6, false, false}, DayTwoState{9, 0, 8, true, false},
                                DayTwoState{3, 3, 3, false, true}}) {
        const auto back = decodeState(encodeState(s));
        ASSERT_TRUE(back) << encodeState(s);
        EXPECT_TRUE(same(*back, s)) << encodeState(s);
    }
}

TEST(StateText, TornOrWrongTextIsNone) {
    for (const char* text : {"", "{", "[1,2]", "3", R"({"last":-1})", R"({"current":"3"})", R"({"stopped":1})",
                             R"({"last":3,"current":3)"})
        EXPECT_FALSE(decodeState(text)) << text;
    // Keys absent take their defaults; unknown ones are ignored.
    const auto partial = decodeState(R"({"current":4,"later":"x"})");
    ASSERT_TRUE(partial);
    EXPECT_TRUE(same(*partial, DayTwoState{0, 4, 0, false, false}));
}

TEST_F(StateDir, ReplacedWholeAndReadBack) {
    EXPECT_TRUE(same(load(), DayTwoState{}));  // nothing started yet
    ASSERT_TRUE(storeState(dir.string(), DayTwoState{2, 2, 1, false, false}));
    ASSERT_TRUE(storeState(dir.string(), DayTwoState{3, 3, 2, false, false}));
    EXPECT_EQ(read("state.json"), encodeState(DayTwoState{3, 3, 2, false, false}));
    EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
    EXPECT_TRUE(same(load(), DayTwoState{3, 3, 2, false, false}));
}

// An upgrade from the build before this one: its files are the state once,
// and are gone once this build has written its own, so that no reader takes
// a stale one for the truth.
TEST_F(StateDir, EarlierFilesAreImportedOnce) {
    put("last", "7\n");
    put("current", "7\n");
    put("steered", "6\n");
    DayTwoState s = load();
    EXPECT_TRUE(same(s, DayTwoState{7, 7, 6, false, false}));
    s.Current = 8;
    s.Last = 8;
    ASSERT_TRUE(storeState(dir.string(), s));
    for (const char* f : {"last", "current", "steered"}) EXPECT_FALSE(fs::exists(dir / f)) << f;
    EXPECT_TRUE(same(load(), DayTwoState{8, 8, 6, false, false}));
}

// A file torn by hand (emptied, half a write): what the earlier build's
// files say where they exist, else a state that names nothing.
TEST_F(StateDir, TornFileIsNoState) {
    put("state.json", R"({"last":5,"curr)");
    EXPECT_TRUE(same(load(), DayTwoState{}));
    put("last", "5\n");
    put("current", "5\n");
    EXPECT_TRUE(same(load(), DayTwoState{5, 5, 0, false, false}));
}

// A downgrade: handed over, the earlier build's files carry the state (an
// absent "current" is none, as that build reads it), and what that build
// changes in them is the state from then on.
TEST_F(StateDir, HandedOverStateLivesInTheEarlierFiles) {
    ASSERT_TRUE(storeState(dir.string(), DayTwoState{4, 4, 4, false, true}));
    EXPECT_EQ(read("last"), "4\n");
    EXPECT_EQ(read("current"), "4\n");
    EXPECT_EQ(read("steered"), "4\n");
    put("last", "5\n");  // the earlier build's reload
    put("current", "5\n");
    EXPECT_TRUE(same(load(), DayTwoState{5, 5, 4, false, true}));
    fs::remove(dir / "current");  // and its stop
    DayTwoState s = load();
    EXPECT_EQ(s.Current, 0u);
    s.HandedOver = false;  // adopted again by this build
    ASSERT_TRUE(storeState(dir.string(), s));
    EXPECT_FALSE(fs::exists(dir / "last"));
    EXPECT_TRUE(same(load(), DayTwoState{5, 0, 4, false, false}));
}

TEST_F(StateDir, UnreadableFileFails) {
    fs::create_directory(dir / "state.json");  // exists, cannot be read as a file
    EXPECT_FALSE(loadState(dir.string())) ;
}
