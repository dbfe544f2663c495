#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "forward/pipes.hpp"

namespace quelvane {
namespace {

bool exemptFromPipeBudget() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[0].effective & ((1u << CAP_SYS_RESOURCE) | (1u << CAP_SYS_ADMIN))) != 0;
}

// A process the kernel does not hold to the user's pipe budget keeps pipes
// of the largest size however many loops share that budget, as many as a
// loop's pool holds (32); the test puts the one-loop share back for the
// tests that follow it.
TEST(Pipes, ExemptFromTheBudgetPipesStayLargestWithManyLoops) {
    if (!exemptFromPipeBudget()) GTEST_SKIP() << "needs CAP_SYS_RESOURCE or CAP_SYS_ADMIN (root)";
    auto loop = Loop::create();
    ASSERT_TRUE(loop);
    budgetPipes(256);  // the budget's half over 256 loops: 32 pages each by default
    Pipe pipe = takePipe(**loop);
    ASSERT_TRUE(pipe);
    EXPECT_EQ(pipe.Capacity, kMaxPipeCapacity);
    EXPECT_GE(pipePageShare() * static_cast<size_t>(::sysconf(_SC_PAGESIZE)), 32 * kMaxPipeCapacity);
    givePipe(**loop, pipe);
    budgetPipes(1);
}

}  // namespace
}  // namespace quelvane
