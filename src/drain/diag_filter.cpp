#include "drain/diag_filter.hpp"

#include <linux/inet_diag.h>

#include <cstring>

namespace quelvane {
namespace {

// One condition and its argument. When the condition fails the program
// jumps 4 bytes past its end, which the kernel takes as a rejection (its
// check accepts a jump to the end plus 4 and nothing further).
std::vector<uint8_t> condition(uint8_t code, const void* argument, size_t size) {
    std::vector<uint8_t> program(sizeof(inet_diag_bc_op) + size);
    inet_diag_bc_op op{};
    op.code = code;
    op.yes = static_cast<unsigned char>(program.size());
    op.no = static_cast<unsigned short>(program.size() + 4);
    std::memcpy(program.data(), &op, sizeof op);
    std::memcpy(program.data() + sizeof op, argument, size);
    return program;
}

}  // namespace

std::vector<uint8_t> cgroupFilter(uint64_t cgroupId) {
    return condition(INET_DIAG_BC_CGROUP_COND, &cgroupId, sizeof cgroupId);
}

std::vector<uint8_t> localAddressFilter(const PublicAddress& at) {
    const size_t ipSize = at.Family == AF_INET ? 4 : at.Family == AF_INET6 ? 16 : 0;
    uint8_t argument[sizeof(inet_diag_hostcond) + 16] = {};
    inet_diag_hostcond cond{};
    cond.family = static_cast<uint8_t>(at.Family);
    cond.prefix_len = static_cast<uint8_t>(8 * ipSize);  // 0 for a wildcard: any address
    cond.port = at.Port;                                 // host byte order, as the kernel compares it
    std::memcpy(argument, &cond, sizeof cond);
    std::memcpy(argument + sizeof cond, at.Ip.data(), ipSize);
    return condition(INET_DIAG_BC_S_COND, argument, sizeof cond + ipSize);
}

}  // namespace quelvane
