// Where the index goes on POSIX hosts: the walk to the target, and the facts of the target and
// of its folder, each read through a handle of what it describes (the old file's metadata:
// old_file.cpp).
#include "index_target.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#endif
#if defined(TARVOK_STATIC_LIBC)
#include <nss.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "map_index.h"
#include "posix/internal.h"

namespace {

// Whether this user may open the target open as `target` for writing: by the effective user
// and groups and any access list, as an open for writing judges; by its name where /proc is
// not mounted.
bool may_write(int target, const index_place& place) {
    const std::string path = path_of(target);
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) {
        return true;
    }
    return errno == ENOENT && access(path.c_str(), F_OK) != 0 &&
           faccessat(place.state->folder, place.name.c_str(), W_OK, AT_EACCESS) == 0;
}

// Whether the target open as `target` is bound onto its name from another mount.
// By the mount ids where the kernel gives them: on overlayfs whose layers lie on different file
// systems, each file's device differs from its folder's though no mount lies between them. By
// the devices only without the ids.
bool mount_point(int target, int folder, const struct stat& info, const struct stat& folder_info) {
#if defined(__linux__)
    struct statx file_mount {};
    struct statx folder_mount {};
    if (statx(target, "", AT_EMPTY_PATH, STATX_MNT_ID, &file_mount) == 0 &&
        statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &folder_mount) == 0 &&
        (file_mount.stx_mask & folder_mount.stx_mask & STATX_MNT_ID) != 0) {
        return file_mount.stx_mnt_id != folder_mount.stx_mnt_id;
    }
#else
    (void)target;
    (void)folder;
#endif
    return info.st_dev != folder_info.st_dev;
}

// The facts and metadata of the existing target open as `target` (a handle that follows
// nothing), whose status is `info`, in the place's folder, all read through that handle. False
// when they cannot be read.
bool read_target(int target, const struct stat& info, index_place& place, index_facts& facts) {
    struct stat folder_info {};
    if (fstatat(place.state->folder, "", &folder_info, AT_EMPTY_PATH) != 0) {
        return false;
    }
    // Which file it is, which an open of it must find again, whatever its kind.
    place.state->old.device = info.st_dev;
    place.state->old.inode = info.st_ino;
    facts.kind = S_ISREG(info.st_mode)                            ? target_kind::regular
                 : S_ISFIFO(info.st_mode)                         ? target_kind::fifo
                 : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? target_kind::device
                 : S_ISDIR(info.st_mode)                          ? target_kind::folder
                                                                  : target_kind::other;
    facts.ours = info.st_uid == geteuid();
    facts.other_links = facts.kind == target_kind::regular && info.st_nlink > 1;
    facts.mount_point = mount_point(target, place.state->folder, info, folder_info);
    facts.writable = may_write(target, place);
    // Whether the group can be given too, the create finds out (fchown's refusal).
    facts.metadata_givable = facts.kind == target_kind::regular && (geteuid() == 0 || facts.ours);
    facts.metadata_read =
        facts.kind != target_kind::regular ||
        read_old_file(target, place.state->folder, place.name.c_str(), info, place.state->old);
    return true;
}

// Calls `look(room, size)`, a C library lookup into a buffer of `size` bytes at `room`, with a
// buffer that grows while the library finds it too small. True where the lookup answered.
template <typename Lookup>
bool look_up(std::string& room, Lookup look) {
    for (std::size_t size = 1024; size <= std::size_t{1} << 20; size *= 2) {
        room.resize(size);
        const int error = look(room.data(), room.size());
        if (error != ERANGE) {
            return error == 0;
        }
    }
    return false;
}

// Whether no account but this user's has `gid` as its primary group: every account gone
// through, as the C library lists them. False where the list ends in an error.
bool no_other_account_in(gid_t gid) {
    setpwent();
    bool alone = true;
    int error = 0;
#if defined(__GLIBC__)
    // The error itself, not errno, which the library may leave set along the way.
    std::string room(1024, '\0');
    for (;;) {
        struct passwd entry {};
        struct passwd* account = nullptr;
        error = getpwent_r(&entry, room.data(), room.size(), &account);
        if (error == ERANGE && room.size() < std::size_t{1} << 20) {
            // The same account again, into more room.
            room.resize(room.size() * 2);
            continue;
        }
        if (error != 0 || account == nullptr) {
            break;
        }
        alone = alone && !(entry.pw_gid == gid && entry.pw_uid != geteuid());
    }
#else
    for (;;) {
        errno = 0;
        const struct passwd* account = getpwent();
        if (account == nullptr) {
            error = errno;
            break;
        }
        alone = alone && !(account->pw_gid == gid && account->pw_uid != geteuid());
    }
#endif
    endpwent();
    // The list's end says ENOENT, or nothing.
    return alone && (error == 0 || error == ENOENT);
}

// Whether the group `gid` is this user's own private group, as systems that give each user a
// group of their own make it: named as the user, the user's primary group and no other
// account's, listing no other member (a listed name counts as the user only where it
// resolves to this user's id). Asked of the C library, one lookup at a time; false where a
// lookup fails or finds nothing, or where the accounts cannot be gone through.
bool own_private_group(gid_t gid) {
#if defined(TARVOK_STATIC_LIBC)
    // A static program that loads the library's other sources (LDAP, systemd) as modules
    // crashes: its own built-in files source only. Whom only a directory knows is not found.
    if (__nss_configure_lookup("passwd", "files") != 0 ||
        __nss_configure_lookup("group", "files") != 0) {
        return false;
    }
#endif
    std::string room;
    struct passwd user {};
    struct passwd* user_found = nullptr;
    const bool user_read = look_up(room, [&](char* at, std::size_t size) {
        return getpwuid_r(geteuid(), &user, at, size, &user_found);
    });
    if (!user_read || user_found == nullptr || user.pw_gid != gid) {
        return false;
    }
    const std::string user_name = user.pw_name;
    struct group own {};
    struct group* own_found = nullptr;
    const bool group_read = look_up(room, [&](char* at, std::size_t size) {
        return getgrgid_r(gid, &own, at, size, &own_found);
    });
    if (!group_read || own_found == nullptr || user_name != own.gr_name) {
        return false;
    }
    // The members' names, copied: the lookups below reuse the room they lie in.
    std::vector<std::string> members;
    for (char** member = own.gr_mem; *member != nullptr; ++member) {
        members.emplace_back(*member);
    }
    for (const std::string& member : members) {
        struct passwd listed {};
        struct passwd* listed_found = nullptr;
        const bool listed_read = look_up(room, [&](char* at, std::size_t size) {
            return getpwnam_r(member.c_str(), &listed, at, size, &listed_found);
        });
        if (!listed_read || listed_found == nullptr || listed.pw_uid != geteuid()) {
            return false;
        }
    }
    return no_other_account_in(gid);
}

// Reads the access list of the folder `folder` (a handle of the walk, or AT_FDCWD) into `list`,
// however large: through a handle of the folder itself, opened from that one, or where the
// folder may not be opened for reading, through its path in /proc. False, with `error` the
// reading call's errno, where it cannot be read or there is none (ENODATA).
bool read_access_list(int folder, std::vector<unsigned char>& list, int& error) {
    const int own = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string path = own >= 0 ? std::string() : path_of(folder);
    const auto read = [&](void* room, std::size_t size) {
        return own >= 0 ? fgetxattr(own, access_list_name, room, size)
                        : getxattr(path.c_str(), access_list_name, room, size);
    };
    bool got = false;
    error = 0;
    for (std::size_t size = 1024; size <= std::size_t{1} << 24; size *= 2) {
        list.resize(size);
        const ssize_t length = read(list.data(), list.size());
        if (length >= 0) {
            list.resize(static_cast<std::size_t>(length));
            got = true;
            break;
        }
        error = errno;
        if (error != ERANGE) {
            break;
        }
    }
    if (own >= 0) {
        close(own);
    }
    return got;
}

// Whether another user than this one may write the folder `folder`, whose status is `info`, by
// its mode, or by its access list where it has one (an extended attribute in the kernel's own
// form: a 4-byte version, then entries of a 2-byte tag, 2-byte rights and 4-byte id, little
// endian; the mask bounds every entry but the owner's and the others'). True where the list
// cannot be read.
bool others_may_write(int folder, const struct stat& info) {
    constexpr std::uint16_t user_entry = 0x02;
    constexpr std::uint16_t owning_group_entry = 0x04;
    constexpr std::uint16_t group_entry = 0x08;
    constexpr std::uint16_t mask_entry = 0x10;
    constexpr std::uint16_t write_right = 0x02;
    if ((info.st_mode & S_IWOTH) != 0) {
        return true;
    }
    std::vector<unsigned char> list;
    int error = 0;
    if (!read_access_list(folder, list, error)) {
        // No list: the group's write bit is the group's own.
        return (error != ENODATA && error != ENOTSUP) ||
               ((info.st_mode & S_IWGRP) != 0 && !own_private_group(info.st_gid));
    }
    const std::size_t length = list.size();
    if (length < 4 || (length - 4) % 8 != 0) {
        return true;
    }
    const auto le16 = [&list](std::size_t at) {
        return static_cast<std::uint16_t>(list[at] | list[at + 1] << 8);
    };
    const auto le32 = [&le16](std::size_t at) {
        return static_cast<std::uint32_t>(le16(at) | std::uint32_t{le16(at + 2)} << 16);
    };
    bool others_write = false;
    bool mask_writes = true;
    for (std::size_t at = 4; at < length; at += 8) {
        const std::uint16_t tag = le16(at);
        const bool writes = (le16(at + 2) & write_right) != 0;
        if (tag == mask_entry) {
            mask_writes = writes;
        } else if (writes &&
                   ((tag == user_entry && le32(at + 4) != geteuid()) || tag == group_entry ||
                    (tag == owning_group_entry && !own_private_group(info.st_gid)))) {
            others_write = true;
        }
    }
    return others_write && mask_writes;
}

struct folder_flags {
    bool immutable;
    bool append_only;
};

// The append-only and immutable flags of the folder open as `folder`. With its status where the
// file system reports them there, which needs no right to read it (the walk's handles are
// paths only, and a folder may be writable but not readable); else by the flags' own call,
// which needs a handle that may read the folder. Not set where neither can tell.
folder_flags read_folder_flags(int folder) {
#if defined(__linux__)
    constexpr std::uint64_t both = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    struct statx status {};
    if (statx(folder, "", AT_EMPTY_PATH, 0, &status) == 0 &&
        (status.stx_attributes_mask & both) == both) {
        return {(status.stx_attributes & STATX_ATTR_IMMUTABLE) != 0,
                (status.stx_attributes & STATX_ATTR_APPEND) != 0};
    }
    int flags = 0;
    const int readable = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0) {
        if (ioctl(readable, FS_IOC_GETFLAGS, &flags) != 0) {
            flags = 0;
        }
        close(readable);
    }
    return {(flags & FS_IMMUTABLE_FL) != 0, (flags & FS_APPEND_FL) != 0};
#else
    (void)folder;
    return {false, false};
#endif
}

// The facts of the target's folder.
void read_folder(const index_place& place, index_facts& facts) {
    struct stat info {};
    // Unknown: shared, and taking no renames.
    facts.folder_shared = true;
    if (fstatat(place.state->folder, "", &info, AT_EMPTY_PATH) != 0) {
        return;
    }
    facts.folder_sticky = (info.st_mode & S_ISVTX) != 0;
    // A folder's owner may add and swap its names whatever its mode says.
    facts.folder_shared = (info.st_uid != geteuid() && info.st_uid != 0) ||
                          others_may_write(place.state->folder, info);
    const bool writable = faccessat(place.state->folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
    const folder_flags flags = read_folder_flags(place.state->folder);
    facts.folder_renames = writable && !flags.immutable && !flags.append_only;
    facts.folder_appends = writable && !flags.immutable && flags.append_only;
}

// Links followed in one lookup before it counts as a loop, as the kernel counts.
constexpr int link_hops = 40;

// Room for the names still to walk: the first path and every link's text that took the place
// of its link, each shorter than PATH_MAX.
constexpr std::size_t walk_room = std::size_t{link_hops + 1} * PATH_MAX;

// A link may lead wherever its owner chose: followed only when this user or root made it.
bool trusted_link(const struct stat& info) { return info.st_uid == geteuid() || info.st_uid == 0; }

// The walk from the working folder to the target: the names still to walk are
// `text[start, walk_room)`, and a link's text takes its place at their front.
struct walk {
    std::unique_ptr<char[]> text;
    std::size_t start;
    int folder;  // where the next name is looked up: AT_FDCWD or a handle of the walk's own
    int hops;
    failure failed;  // why the walk stopped short
};

// Makes `folder` the walk's folder, closing the one it had.
void enter(walk& state, int folder) {
    if (state.folder >= 0) {
        close(state.folder);
    }
    state.folder = folder;
}

// Puts the text of the link open as `link` in front of the names still to walk, followed by a
// slash where `slash`. False when it cannot be read or is empty.
bool put_link_text(walk& state, int link, bool slash) {
    char text[PATH_MAX];
    // Through the handle checked, never the name again: another user may swap the name.
    const ssize_t length = readlinkat(link, "", text, sizeof text);
    if (length < 0) {
        state.failed = last_failure();
        return false;
    }
    const auto size = static_cast<std::size_t>(length);
    if (size == 0 || size >= sizeof text || state.start < size + 1) {
        state.failed = {failure_kind::system,
                        static_cast<unsigned long>(size == 0 ? ENOENT : ENAMETOOLONG)};
        return false;
    }
    if (slash) {
        state.text[--state.start] = '/';
    }
    state.start -= size;
    std::memcpy(&state.text[state.start], text, size);
    return true;
}

// Takes the next name to walk off the front of the names still to walk: `last` when no name
// follows it, `slash` when a slash does (then only a folder may have it). False when no name
// is left (the path ended in a folder) or an absolute link's root cannot be opened.
bool next_name(walk& state, std::string& name, bool& last, bool& slash) {
    const std::size_t end = walk_room;
    if (state.start < end && state.text[state.start] == '/') {
        // An absolute link's text: the walk goes on from the root.
        const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) {
            state.failed = last_failure();
            return false;
        }
        enter(state, root);
    }
    while (state.start < end && state.text[state.start] == '/') {
        ++state.start;
    }
    std::size_t stop = state.start;
    while (stop < end && state.text[stop] != '/') {
        ++stop;
    }
    name.assign(&state.text[state.start], stop - state.start);
    state.start = stop;
    while (state.start < end && state.text[state.start] == '/') {
        ++state.start;
    }
    last = state.start == end;
    slash = stop != end;
    if (name.empty()) {
        state.failed = {failure_kind::folder, 0};
        return false;
    }
    return true;
}

enum class step { walked, target, failed };

// Follows the link open as `link`, whose status is `info`: its text takes its place among the
// names still to walk, followed by a slash where `slash`. Closes `link`.
step follow_link(walk& state, int link, const struct stat& info, bool slash) {
    const bool trusted = trusted_link(info);
    const bool followed = trusted && ++state.hops <= link_hops && put_link_text(state, link, slash);
    if (!trusted || state.hops > link_hops) {
        state.failed = {trusted ? failure_kind::link_loop : failure_kind::others_link, 0};
    }
    close(link);
    return followed ? step::walked : step::failed;
}

// Looks `name` up in the walk's folder through a handle that follows nothing, and goes on by
// what it is: a trusted link's text takes its place, a folder becomes the walk's folder, and
// the last name is the target (found, or new), whose facts are read through that handle.
step take_step(walk& state, const std::string& name, bool last, bool slash, index_place& place,
               index_facts& facts) {
    // A name behind a slash, "." or ".." must be a folder.
    const bool target = last && !slash && name != "." && name != "..";
    const int handle = openat(state.folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (handle < 0 || fstat(handle, &info) != 0) {
        const bool absent = handle < 0 && errno == ENOENT;
        state.failed = last_failure();
        if (handle >= 0) {
            close(handle);
        }
        if (!target || !absent) {
            return step::failed;
        }
        facts.kind = target_kind::none;
    } else if (S_ISLNK(info.st_mode)) {
        return follow_link(state, handle, info, !last || slash);
    } else if (!target) {
        if (!S_ISDIR(info.st_mode)) {
            state.failed = {failure_kind::system, ENOTDIR};
            close(handle);
            return step::failed;
        }
        enter(state, handle);
        return step::walked;
    }
    place.state->folder = state.folder;
    state.folder = AT_FDCWD;
    place.name = name;
    if (handle < 0) {
        return step::target;
    }
    const bool read = read_target(handle, info, place, facts);
    if (!read) {
        state.failed = last_failure();
    }
    close(handle);
    return read ? step::target : step::failed;
}

// Walks from the working folder to the target, one name at a time; leaves the target's folder
// and name in `place` and what it is in `facts`.
bool walk_to_target(walk& state, index_place& place, index_facts& facts) {
    std::string name;
    bool last = false;
    bool slash = false;
    while (next_name(state, name, last, slash)) {
        if (name == "." && !last) {
            continue;
        }
        const step taken = take_step(state, name, last, slash, place, facts);
        if (taken != step::walked) {
            return taken == step::target;
        }
    }
    return false;
}

}  // namespace

bool find_index_place(index_place& place, index_facts& facts, failure& failed) {
    place.state.reset(new (std::nothrow) place_state{});
    facts = index_facts{};
    walk state{std::unique_ptr<char[]>(new (std::nothrow) char[walk_room]), walk_room, AT_FDCWD, 0,
               failure{failure_kind::system, 0}};
    if (!place.state || !state.text) {
        failed = {failure_kind::no_memory, 0};
        return false;
    }
    constexpr std::string_view first = index_file_name;
    state.start -= first.size();
    first.copy(&state.text[state.start], first.size());
    const bool found = walk_to_target(state, place, facts);
    enter(state, AT_FDCWD);
    if (!found) {
        failed = state.failed;
        release_index_place(place);
        return false;
    }
    read_folder(place, facts);
    return true;
}

void place_state_release::operator()(place_state* state) const {
    if (state->folder >= 0) {
        close(state->folder);
    }
    delete state;
}
