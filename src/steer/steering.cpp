/*
 * Feeds the socket-lookup program from user space, through descriptors of its pinned maps. A
 * caller takes a SteerLock, which also sees to it that a bpf file system is there, then loads the
 * program, opens the maps and hands the SteerMaps to the calls that change an entry. Those calls
 * don't ask for the lock, so the caller has to go on holding it. Nothing is remembered here
 * between calls: the state is in the pinned maps.
 */
#include "steer/steering.hpp"

#include "steer/public_address.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace quelvane {
namespace {

constexpr long kBpfFsMagic = 0xcafe4a11;  // BPF_FS_MAGIC, linux/magic.h
constexpr const char* kBpfFs = "/sys/fs/bpf";
// Same order as the slots in openPinnedMaps, which pairs the two by index.
constexpr const char* kMapNames[] = {STEER_MAP_SOCKET, STEER_MAP_PUBLIC, STEER_MAP_CLOSED};

std::string errorText(int err) { return std::strerror(err < 0 ? -err : err); }

// The bpf file system that holds `pinDir`. A host that boots without one
// (some containers, minimal images) gets one on /sys/fs/bpf here rather than
// from its operator: the helper then runs in the host's own mount namespace
// (see enterHostMounts), so every process sees it and what is pinned there
// outlives the helper. Any other folder must be on one already.
std::expected<std::string, std::string> ensureBpfFs(const std::string& pinDir) {
    // "/sys/fs/bpf/quelvane" gives "/sys/fs/bpf"; the minimum of 1 keeps the "/" for a folder
    // directly under the root.
    const std::string fsDir = pinDir.substr(0, std::max<size_t>(pinDir.rfind('/'), 1));
    struct statfs fs{};
    if (::statfs(fsDir.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kBpfFsMagic) return fsDir;
    // The mount below goes to one fixed place, so it only helps the folder whose parent that is.
    if (pinDir != kSteerPinDir) return std::unexpected(fsDir + " is not on a bpf file system");
    if (::mount("bpf", kBpfFs, "bpf", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") != 0)
        return std::unexpected(std::string("mount bpf on ") + kBpfFs + ": " + errorText(errno));
    return fsDir;
}

std::expected<SteerMaps, std::string> openPinnedMaps(const std::string& dir) {
    SteerMaps maps;
    int* slots[] = {&maps.Socket, &maps.Public, &maps.Closed};
    for (size_t i = 0; i < std::size(kMapNames); ++i) {
        const std::string pin = pinOf(dir, kMapNames[i]);
        *slots[i] = ::bpf_obj_get(pin.c_str());
        if (*slots[i] < 0) {
            // Saved first, since the closes may overwrite errno. closeSteering releases the maps
            // opened so far and skips the slots still at -1.
            const int err = errno;
            closeSteering(maps);
            return std::unexpected("open " + pin + ": " + errorText(err));
        }
    }
    return maps;
}

}  // namespace

std::expected<void, std::string> enterHostMounts() {
    struct stat ours{}, hosts{};
    if (::stat("/proc/self/ns/mnt", &ours) != 0 || ::stat("/proc/1/ns/mnt", &hosts) != 0)
        return std::unexpected("stat the mount namespaces: " + errorText(errno));
    // Inode and device together identify a namespace; when they match, no setns is needed.
    if (ours.st_ino == hosts.st_ino && ours.st_dev == hosts.st_dev) return {};
    const int ns = ::open("/proc/1/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (ns < 0) return std::unexpected("open /proc/1/ns/mnt: " + errorText(errno));
    const int rc = ::setns(ns, CLONE_NEWNS);
    const int err = errno;
    ::close(ns);
    if (rc != 0) return std::unexpected("enter the mount namespace of process 1: " + errorText(err));
    return {};
}

std::expected<SteerLock, std::string> SteerLock::take(const std::string& pinDir) {
    const auto fsDir = ensureBpfFs(pinDir);
    if (!fsDir) return std::unexpected(fsDir.error());
    const int fd = ::open(fsDir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("open " + *fsDir + ": " + errorText(errno));
    // Waits for the current holder; a signal that interrupts the wait only starts it again.
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) {
            const int err = errno;
            ::close(fd);
            return std::unexpected("lock " + *fsDir + ": " + errorText(err));
        }
    return SteerLock(fd);
}

// The source is left at -1, so its destructor doesn't close the descriptor and drop the lock that
// moved here.
SteerLock::SteerLock(SteerLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

SteerLock::~SteerLock() {
    if (fd_ >= 0) ::close(fd_);  // drops the lock
}

bool steeringLoaded(const std::string& pinDir) { return ::access(pinOf(pinDir, STEER_LINK).c_str(), F_OK) == 0; }

std::expected<ProgramLoad, std::string> loadSteering(const SteerLock&, const std::string& pinDir,
                                                     const std::string& object, const EarlierPlace& earlierPlace,
                                                     bool unchanged) {
    return loadProgram(pinDir, object, earlierPlace, unchanged);
}

std::expected<SteerMaps, std::string> openSteering(const SteerLock&, const std::string& pinDir) {
    if (!steeringLoaded(pinDir))
        return std::unexpected("the steering is not loaded in " + pinDir + " (the service loads it when it starts)");
    return openPinnedMaps(pinDir);
}

// Each slot returns to -1 as it is closed, so a second call closes nothing twice.
void closeSteering(SteerMaps& maps) {
    for (int* fd : {&maps.Socket, &maps.Public, &maps.Closed})
        if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

std::expected<void, std::string> steerTo(const SteerMaps& maps, int fd) {
    const std::uint32_t zero = 0;
    // The map is declared with 64-bit values, and the kernel reads that many bytes from this
    // pointer.
    const std::uint64_t value = static_cast<std::uint64_t>(fd);
    if (::bpf_map_update_elem(maps.Socket, &zero, &value, BPF_ANY) != 0)
        return std::unexpected("put the listener in " STEER_MAP_SOCKET ": " + errorText(errno));
    return {};
}

bool steeredSocketOpen(const SteerMaps& maps) {
    const std::uint32_t zero = 0;
    // Looking up a sockmap from user space yields the socket's cookie, not a descriptor. Only the
    // entry's presence counts here, and a lookup that fails for another reason also reads as not
    // open.
    std::uint64_t cookie = 0;
    return ::bpf_map_lookup_elem(maps.Socket, &zero, &cookie) == 0;
}

std::expected<void, std::string> setPublic(const SteerMaps& maps, const steer_public& pub) {
    const std::uint32_t zero = 0;
    if (::bpf_map_update_elem(maps.Public, &zero, &pub, BPF_ANY) != 0)
        return std::unexpected("set the public address in " STEER_MAP_PUBLIC ": " + errorText(errno));
    return {};
}

// An address has one entry, with one owner: if generation 8 closes an address that generation 7
// had closed, the entry becomes 8's, and reopening the listeners of 7 leaves it in place.
std::expected<void, std::string> closeListener(const SteerMaps& maps, const Endpoint& bound,
                                              std::uint32_t generation) {
    const steer_address key = closedAddress(bound);
    if (::bpf_map_update_elem(maps.Closed, &key, &generation, BPF_ANY) != 0) {
        const int err = errno;
        if (err == E2BIG)
            return std::unexpected("close " + bound.text() + ": " + std::to_string(STEER_CLOSED_MAX) +
                                   " generations' listeners are closed already, the most there can be at once: "
                                   "wait for the draining generations to stop, or restart the service");
        return std::unexpected("close " + bound.text() + " in " STEER_MAP_CLOSED ": " + errorText(err));
    }
    return {};
}

std::expected<void, std::string> reopenListenersOf(const SteerMaps& maps, std::uint32_t generation) {
    // Collected first: deleting while walking the keys would restart the walk.
    std::vector<steer_address> keys;
    steer_address key{}, next{};
    const steer_address* from = nullptr;
    // A null `from` asks for the first key; after that each key found leads to the next, until the
    // call fails at the end of the map.
    while (::bpf_map_get_next_key(maps.Closed, from, &next) == 0) {
        std::uint32_t owner = 0;
        if (::bpf_map_lookup_elem(maps.Closed, &next, &owner) == 0 && owner == generation) keys.push_back(next);
        key = next;
        from = &key;
    }
    // An entry that is already gone counts as reopened. Any other failure stops here, with the
    // remaining keys still closed; a repeated call collects them again.
    for (const steer_address& k : keys)
        if (::bpf_map_delete_elem(maps.Closed, &k) != 0 && errno != ENOENT)
            return std::unexpected("reopen port " + std::to_string(k.port) + ": " + errorText(errno));
    return {};
}

std::expected<void, std::string> removeSteering(const SteerLock&, const std::string& pinDir) {
    // Nothing pinned: also where no bpf file system is mounted, on a
    // read-only /sys whose rmdir would fail with EROFS rather than ENOENT.
    if (::access(pinDir.c_str(), F_OK) != 0 && errno == ENOENT) return {};
    // The pins go first, as rmdir only removes an empty folder. It is tried even after a failed
    // unpin, but the earlier failure is the one reported.
    std::string failure = unpinAll(pinDir);
    if (::rmdir(pinDir.c_str()) != 0 && errno != ENOENT && failure.empty())
        failure = "rmdir " + pinDir + ": " + errorText(errno);
    if (!failure.empty()) return std::unexpected(failure);
    return {};
}

}  // namespace quelvane
