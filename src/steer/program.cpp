/*
 * Puts the socket-lookup program into the kernel and keeps it there through pins in one folder.
 * Loading starts from the pinned attachment: without one, or with one whose namespace has gone,
 * the program is loaded and attached afresh; otherwise the attached program is compared with the
 * new one and swapped in place if they differ. Maps already pinned are taken over, so their
 * entries carry on across a swap. A load that fails removes the pins it added and leaves the
 * earlier ones.
 */
#include "steer/program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

namespace quelvane {
namespace {

// Takes either sign: libbpf returns negative error numbers, errno holds positive ones.
std::string errorText(int err) { return std::strerror(err < 0 ? -err : err); }

bool pinned(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// What the host lacks when loading or attaching failed with `err`, where
// that is the likely cause; else the error's own text.
std::string whyNot(int err) {
    err = err < 0 ? -err : err;
    utsname u{};
    int major = 0, minor = 0;
    // The release is tried before the error number, since an old kernel explains any failure here:
    // "5.4.0" gives 5 and 4 and is refused as too old, while "5.9.0" and "6.1.0" go on to the test
    // for EPERM.
    if (::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
        (major < 5 || (major == 5 && minor < 9)))
        return errorText(err) + " (Linux " + u.release +
               " has no socket lookup for BPF programs: the service needs Linux 5.9 or later)";
    if (err == EPERM)
        return errorText(err) +
               " (loading a BPF program needs CAP_BPF and CAP_NET_ADMIN in the host's own user namespace: "
               "systemd in an unprivileged container cannot grant them; run the service on the host, or in a "
               "container given both)";
    return errorText(err);
}

// A loaded object whose maps are pinned in a folder: libbpf takes a map
// pinned there already when its layout is the same, and pins a new one
// otherwise. Closing it leaves the pins.
struct LoadedObject {
    bpf_object* Obj = nullptr;
    // Filled before the load, so it may name pins that were never made; unlinking those fails
    // harmlessly.
    std::vector<std::string> NewPins;  // pinned by this load
    ~LoadedObject() {
        if (Obj) ::bpf_object__close(Obj);
    }
    void unpinNew() {
        for (const auto& pin : NewPins) ::unlink(pin.c_str());
    }
};

// Opens the object, gives each map its pin path and loads it. The paths must be set before the
// load, because it is then that libbpf reuses or creates the pins. The early returns before the
// load have nothing to undo; a failed load undoes its own pins, and after a success that duty
// passes to the caller.
std::expected<void, std::string> openAndLoad(LoadedObject& loaded, const std::string& dir,
                                             const std::string& object) {
    loaded.Obj = ::bpf_object__open_file(object.c_str(), nullptr);
    if (!loaded.Obj) return std::unexpected("open " + object + ": " + errorText(errno));
    bpf_map* map = nullptr;
    bpf_object__for_each_map(map, loaded.Obj) {
        const std::string pin = pinOf(dir, ::bpf_map__name(map));
        if (int rc = ::bpf_map__set_pin_path(map, pin.c_str())) return std::unexpected("pin " + pin + ": " + errorText(rc));
        // Must be asked before the load, when a missing pin still tells a new map from one in use.
        if (!pinned(pin)) loaded.NewPins.push_back(pin);
    }
    if (!::bpf_object__find_program_by_name(loaded.Obj, STEER_PROGRAM))
        return std::unexpected(object + ": no program " STEER_PROGRAM);
    if (int rc = ::bpf_object__load(loaded.Obj)) {
        loaded.unpinNew();
        return std::unexpected("load " + object + ": " + whyNot(rc));
    }
    return {};
}

int programFd(const LoadedObject& loaded) {
    return ::bpf_program__fd(::bpf_object__find_program_by_name(loaded.Obj, STEER_PROGRAM));
}

// The tag is a digest of the program's instructions, so equal tags mean the same program. It is
// raw bytes, so the string is built with its length: a zero byte inside must not end it.
std::expected<std::string, std::string> tagOf(int progFd) {
    bpf_prog_info info{};
    __u32 len = sizeof info;
    if (::bpf_obj_get_info_by_fd(progFd, &info, &len) != 0)
        return std::unexpected(std::string("read the program's tag: ") + errorText(errno));
    return std::string(reinterpret_cast<const char*>(info.tag), sizeof info.tag);
}

// Loads the program and attaches it to this process's network namespace. The link is pinned last;
// without that pin the attachment would end with the helper.
std::expected<ProgramLoad, std::string> loadFresh(const std::string& dir, const std::string& object) {
    // A folder left from an earlier run is used as it is.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("mkdir " + dir + ": " + errorText(errno));
    LoadedObject loaded;
    if (auto r = openAndLoad(loaded, dir, object); !r) return std::unexpected(r.error());
    bpf_program* prog = ::bpf_object__find_program_by_name(loaded.Obj, STEER_PROGRAM);
    const int netns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    bpf_link* link = netns < 0 ? nullptr : ::bpf_program__attach_netns(prog, netns);
    std::string failure;
    // Covers both a namespace file that did not open and a refused attachment; errno is read
    // before the close below can change it.
    if (!link) failure = "attach to the network namespace: " + whyNot(errno);
    if (netns >= 0) ::close(netns);
    const std::string pin = pinOf(dir, STEER_LINK);
    if (link) {
        if (int rc = ::bpf_link__pin(link, pin.c_str())) failure = "pin " + pin + ": " + errorText(rc);
        ::bpf_link__destroy(link);  // the pin, if made, keeps it attached
    }
    // With the link gone, the new maps serve nothing, so their pins go too.
    if (!failure.empty()) {
        loaded.unpinNew();
        return std::unexpected(failure);
    }
    return ProgramLoad::Loaded;
}

// Fills the new map of closed listeners from the earlier build's, which
// knew their ports alone.
std::expected<void, std::string> migrateEarlier(const std::string& dir, const LoadedObject& loaded,
                                                const EarlierPlace& earlierPlace) {
    const std::string earlier = pinOf(dir, STEER_MAP_EARLIER_PRIVATE);
    // Without the earlier map there is nothing to carry over, which is the usual case once an
    // upgrade is done.
    if (!pinned(earlier)) return {};
    const int from = ::bpf_obj_get(earlier.c_str());
    if (from < 0) return std::unexpected("open " + earlier + ": " + errorText(errno));
    const int to = ::bpf_map__fd(::bpf_object__find_map_by_name(loaded.Obj, STEER_MAP_CLOSED));
    std::string failure;
    // A null key asks for the first entry; after that, each key found is passed in to get the one
    // that follows, until the call fails at the end of the map.
    std::uint32_t key = 0, next = 0;
    const std::uint32_t* at = nullptr;
    while (failure.empty() && ::bpf_map_get_next_key(from, at, &next) == 0) {
        std::uint32_t generation = 0;
        // An entry that has vanished since its key was read is skipped, not treated as a failure.
        if (::bpf_map_lookup_elem(from, &next, &generation) == 0) {
            // The old key is a bare port and the new one a whole place: port 40001 of generation 7
            // becomes the place given for (40001, 7), still with the value 7.
            const steer_address place = earlierPlace(next, generation);
            if (::bpf_map_update_elem(to, &place, &generation, BPF_ANY) != 0)
                failure = "copy port " + std::to_string(next) + " to " STEER_MAP_CLOSED ": " + errorText(errno);
        }
        key = next;
        at = &key;
    }
    ::close(from);
    if (!failure.empty()) return std::unexpected(failure);
    return {};
}

// Replaces the program behind an existing attachment, or keeps it when both tags agree. The link
// itself is never detached, so there is no moment without steering. The caller keeps ownership of
// linkFd.
std::expected<ProgramLoad, std::string> upgrade(const std::string& dir, const std::string& object, int linkFd,
                                                const EarlierPlace& earlierPlace, bool unchanged) {
    bpf_link_info info{};
    __u32 len = sizeof info;
    if (::bpf_obj_get_info_by_fd(linkFd, &info, &len) != 0)
        return std::unexpected("read " + pinOf(dir, STEER_LINK) + ": " + errorText(errno));
    struct stat ours{};
    if (::stat("/proc/self/ns/net", &ours) != 0) return std::unexpected("stat /proc/self/ns/net: " + errorText(errno));
    // Checked even when the program is unchanged: a folder shared by two namespaces would
    // otherwise let one helper alter the other's steering.
    if (info.type != BPF_LINK_TYPE_NETNS || info.netns.netns_ino != ours.st_ino)
        return std::unexpected("the steering pinned in " + dir +
                               " belongs to another network namespace (inode " +
                               std::to_string(info.netns.netns_ino) + ", this one is " +
                               std::to_string(ours.st_ino) +
                               "): one deployment per folder; give each network namespace a bpf file system of "
                               "its own");
    if (unchanged) return ProgramLoad::Kept;
    // The descriptor holds the old program, which is needed for its tag and again as the expected
    // one in the swap.
    const int oldProg = ::bpf_prog_get_fd_by_id(info.prog_id);
    if (oldProg < 0) return std::unexpected("open the attached program: " + errorText(errno));
    const auto oldTag = tagOf(oldProg);

    LoadedObject loaded;
    // Stands unless a step fails or the swap succeeds, so equal tags end as Kept and the freshly
    // loaded copy is dropped with its object.
    std::expected<ProgramLoad, std::string> outcome = ProgramLoad::Kept;
    if (!oldTag) outcome = std::unexpected(oldTag.error());
    else if (auto r = openAndLoad(loaded, dir, object); !r) outcome = std::unexpected(r.error());
    if (outcome) {
        const int newProg = programFd(loaded);
        const auto newTag = tagOf(newProg);
        if (!newTag) outcome = std::unexpected(newTag.error());
        else if (*newTag != *oldTag) {
            // The old program goes on steering until the swap, which is one
            // step, and only if no one has swapped it meanwhile.
            if (auto r = migrateEarlier(dir, loaded, earlierPlace); !r) outcome = std::unexpected(r.error());
            bpf_link_update_opts opts{};
            opts.sz = sizeof opts;
            // Makes the kernel refuse the update unless old_prog_fd is still the attached program.
            opts.flags = BPF_F_REPLACE;
            opts.old_prog_fd = static_cast<__u32>(oldProg);
            if (outcome && ::bpf_link_update(linkFd, newProg, &opts) != 0)
                outcome = std::unexpected("replace the attached program: " + errorText(errno));
            // The earlier map is unpinned only after the swap; until then the old program is in
            // charge, and a failed upgrade can be tried again with its entries intact.
            if (outcome) {
                ::unlink(pinOf(dir, STEER_MAP_EARLIER_PRIVATE).c_str());
                outcome = ProgramLoad::Upgraded;
            }
        }
        if (!outcome) loaded.unpinNew();
    }
    ::close(oldProg);
    return outcome;
}

}  // namespace

std::string pinOf(const std::string& dir, const char* name) { return dir + "/" + name; }

// Goes on past a failure so that as much as possible is removed, and returns the first one, or an
// empty text. A pin that is not there counts as removed, so it can be run again.
std::string unpinAll(const std::string& dir) {
    std::string failure;
    // The attachment first: from then on the kernel looks up listeners itself.
    for (const char* name :
         {STEER_LINK, STEER_MAP_SOCKET, STEER_MAP_PUBLIC, STEER_MAP_CLOSED, STEER_MAP_EARLIER_PRIVATE}) {
        const std::string pin = pinOf(dir, name);
        if (::unlink(pin.c_str()) != 0 && errno != ENOENT && failure.empty())
            failure = "unpin " + pin + ": " + errorText(errno);
    }
    return failure;
}

std::expected<ProgramLoad, std::string> loadProgram(const std::string& pinDir, const std::string& object,
                                                    const EarlierPlace& earlierPlace, bool unchanged) {
    const std::string linkPin = pinOf(pinDir, STEER_LINK);
    if (!pinned(linkPin)) return loadFresh(pinDir, object);
    const int linkFd = ::bpf_obj_get(linkPin.c_str());
    if (linkFd < 0) return std::unexpected("open " + linkPin + ": " + errorText(errno));
    // A failed query does not count as defunct: upgrade asks again and reports the error, rather
    // than pins being removed on a guess.
    bpf_link_info info{};
    __u32 len = sizeof info;
    const bool defunct = ::bpf_obj_get_info_by_fd(linkFd, &info, &len) == 0 && info.type == BPF_LINK_TYPE_NETNS &&
                         info.netns.netns_ino == 0;
    if (defunct) {
        // Its namespace has gone: what is pinned steers nothing.
        ::close(linkFd);
        (void)unpinAll(pinDir);
        return loadFresh(pinDir, object);
    }
    auto outcome = upgrade(pinDir, object, linkFd, earlierPlace, unchanged);
    ::close(linkFd);
    return outcome;
}

// Tries the system calls on this very process, so that a host that refuses them is found out at
// load time and not when a generation is waiting for connections.
std::expected<void, std::string> checkSocketTaking() {
    std::ifstream yama("/proc/sys/kernel/yama/ptrace_scope");
    int scope = 0;
    // Where the file does not exist (no Yama in the kernel), the read fails and the check is
    // passed over.
    if (yama >> scope && scope >= 3)
        return std::unexpected(
            "kernel.yama.ptrace_scope is 3, which refuses pidfd_getfd even to root: the steering cannot take a "
            "generation's listening socket from its process; set it to 2 or lower (in /etc/sysctl.d/, then "
            "reboot: once 3, it stays until the next boot)");
    const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (self < 0) return std::unexpected(std::string("pidfd_open: ") + errorText(errno) + " (Linux 5.6 or later)");
    // Copies the pidfd through itself: it is a descriptor this process is known to hold, so a
    // failure points at the call and not at its arguments.
    const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, self, self, 0));
    // Saved before the close, as the message below depends on it.
    const int err = errno;
    ::close(self);
    if (copy < 0)
        return std::unexpected(std::string("pidfd_getfd: ") + errorText(err) +
                               (err == ENOSYS ? " (Linux 5.6 or later)"
                                              : " (a system-call filter refuses it: the helper takes a generation's "
                                                "listening socket with it)"));
    ::close(copy);
    return {};
}

}  // namespace quelvane
