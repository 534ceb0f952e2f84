// Process and file operations on POSIX hosts.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform.h"

// Process.

interrupt_effect effect_of(int event) {
    // All but the signals that cannot be caught and those that are ignored or stop.
    if (event < 1 || event > SIGRTMAX) {
        return interrupt_effect::usual;
    }
    switch (event) {
        case SIGKILL:
        case SIGSTOP:
        case SIGCHLD:
        case SIGCONT:
        case SIGURG:
        case SIGWINCH:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
            return interrupt_effect::usual;
        default:
            return interrupt_effect::ends_run;
    }
}
namespace {

// What the handler calls: the one piece of state it needs, set once before any handler is.
bool (*settle_run)() = nullptr;

extern "C" void settle_and_end(int signal_number) {
    if (settle_run()) {
        // The new index is in place: the run is done, whatever comes now.
        _exit(0);
    }
    // Ends the process as the signal would have (a core where it dumps one), once this
    // handler returns and the signal is no longer blocked.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    raise(signal_number);
}
}  // namespace

bool prepare_process(bool (*settle)()) {
    settle_run = settle;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // open takes the lowest free number, which is this one.
            if (open("/dev/null", O_RDWR) != fd) {
                return false;
            }
        }
    }
    // The echo is a courtesy: a reader that went away must not cost the index. A file-size
    // limit is a failed write like any other, reported as one.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    struct sigaction action {};
    action.sa_handler = settle_and_end;
    sigfillset(&action.sa_mask);
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        struct sigaction old {};
        // A signal the caller ignores (nohup, a background job) stays ignored, and one it
        // blocks stays blocked and never comes.
        if (effect_of(signal_number) == interrupt_effect::ends_run &&
            sigismember(&blocked, signal_number) == 0 &&
            sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            sigaction(signal_number, &action, nullptr);
        }
    }
    return true;
}

int argument_count(int argc) { return argc; }
unsigned long process_id() { return static_cast<unsigned long>(getpid()); }
held_interrupts hold_interrupts() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number = 1; signal_number <= SIGRTMAX && signal_number <= 64; ++signal_number) {
        if (effect_of(signal_number) == interrupt_effect::ends_run) {
            sigaddset(&set, signal_number);
        }
    }
    sigset_t before;
    held_interrupts held{0};
    if (sigprocmask(SIG_BLOCK, &set, &before) == 0) {
        for (int signal_number = 1; signal_number <= SIGRTMAX && signal_number <= 64;
             ++signal_number) {
            if (sigismember(&set, signal_number) == 1 && sigismember(&before, signal_number) == 0) {
                held.signals |= 1ULL << (signal_number - 1);
            }
        }
    }
    return held;
}

void release_interrupts(held_interrupts held) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number = 1; signal_number <= 64; ++signal_number) {
        if ((held.signals >> (signal_number - 1) & 1ULL) != 0) {
            sigaddset(&set, signal_number);
        }
    }
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// List.

namespace {

// Opens a regular file that another process holds a write lease on (a file server's, say):
// without O_NONBLOCK the open waits until the lease is broken, as any reader's open does.
// Through a handle that cannot be opened for reading, so that no FIFO put in its place in
// between can make the open wait for a writer. -1 on failure.
int open_leased(const char* path) {
#if defined(O_PATH)
    const int handle = open(path, O_PATH | O_CLOEXEC);
    if (handle < 0) {
        return -1;
    }
    struct stat info {};
    int fd = -1;
    if (fstat(handle, &info) == 0 && S_ISREG(info.st_mode)) {
        const std::string same_file = "/proc/self/fd/" + std::to_string(handle);
        fd = open(same_file.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    }
    close(handle);
    return fd;
#else
    (void)path;
    return -1;
#endif
}
}  // namespace

std::FILE* open_list(const char* argument) {
    // O_NONBLOCK: a FIFO or a device opens at once, and fails the regular-file check, instead
    // of waiting for a writer. For a regular file it changes one thing: under another
    // process's write lease the open fails with EWOULDBLOCK instead of waiting.
    int fd = open(argument, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EWOULDBLOCK) {
        fd = open_leased(argument);
    }
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
    }
    return file;
}

std::string shown_argument(const char* argument) { return argument; }

std::int64_t regular_file_size(std::FILE* file) {
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return static_cast<std::int64_t>(info.st_size);
}

void ready_list_block(void* block, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only whole huge pages inside the block: the advice applies to whole pages, and a
    // neighbour's memory keeps its own.
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    const std::size_t lead =
        (huge_page - reinterpret_cast<std::uintptr_t>(block) % huge_page) % huge_page;
    if (size >= lead + huge_page) {
        // A refused hint changes nothing but speed.
        (void)madvise(static_cast<unsigned char*>(block) + lead,
                      (size - lead) / huge_page * huge_page, MADV_HUGEPAGE);
    }
#else
    (void)block;
    (void)size;
#endif
}

bool begin_echo() { return false; }

void end_echo() {}

// Index.

namespace {

#if defined(__linux__)
// The pending file's stream: each write goes straight to the file, and every few MiB the
// system is asked to start writing them to the disk, so that the flush before the rename
// finds little left to wait for.
constexpr off_t writeback_step = off_t{8} << 20;

struct writeback {
    int fd;
    off_t written;
    off_t started;  // bytes the disk writes were started for
};

// As the stream wants it: the bytes written, never more and never negative. A count short
// of `size` (0 included) marks the stream as failed, which fwrite and ferror then report.
extern "C" ssize_t writeback_write(void* cookie, const char* data, std::size_t size) {
    auto& file = *static_cast<writeback*>(cookie);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = write(file.fd, data + done, size - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    file.written += static_cast<off_t>(done);
    if (file.written - file.started >= writeback_step) {
        // A hint: a refusal changes nothing but speed.
        (void)sync_file_range(file.fd, file.started, file.written - file.started,
                              SYNC_FILE_RANGE_WRITE);
        file.started = file.written;
    }
    return static_cast<ssize_t>(done);
}

// Flushes the file to the disk before it closes: the stream has no descriptor to flush after.
extern "C" int writeback_close(void* cookie) {
    auto* file = static_cast<writeback*>(cookie);
    const bool synced = fsync(file->fd) == 0;
    const bool closed = close(file->fd) == 0;
    delete file;
    return synced && closed ? 0 : -1;
}

std::FILE* writeback_stream(int fd) {
    auto* file = new (std::nothrow) writeback{fd, 0, 0};
    if (file == nullptr) {
        return nullptr;
    }
    const cookie_io_functions_t functions{nullptr, writeback_write, nullptr, writeback_close};
    std::FILE* stream = fopencookie(file, "wb", functions);
    if (stream == nullptr) {
        delete file;
    }
    return stream;
}
#else
std::FILE* writeback_stream(int fd) { return fdopen(fd, "wb"); }
#endif

// The access list's extended attribute.
constexpr const char* access_list_name = "system.posix_acl_access";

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
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) {
        return false;
    }
    const auto size = static_cast<std::size_t>(length);
    if (state.start < size + 1) {
        return false;
    }
    if (slash) {
        state.text[--state.start] = '/';
    }
    state.start -= size;
    std::memcpy(&state.text[state.start], text, size);
    return true;
}

// The facts and metadata of the existing target open as `target` (a handle that follows
// nothing) in `place.folder`, all read through that handle. False when they cannot be read.
bool read_target(int target, index_place& place, index_facts& facts);

// The facts of the target's folder.
void read_folder(const index_place& place, index_facts& facts);

// Takes the next name to walk off the front of the names still to walk: `last` when no name
// follows it, `slash` when a slash does (then only a folder may have it). False when no name
// is left (the path ended in a folder) or an absolute link's root cannot be opened.
bool next_name(walk& state, std::string& name, bool& last, bool& slash) {
    const std::size_t end = walk_room;
    if (state.start < end && state.text[state.start] == '/') {
        // An absolute link's text: the walk goes on from the root.
        const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) {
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
    return !name.empty();
}

enum class step { walked, target, failed };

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
        if (handle >= 0) {
            close(handle);
        }
        if (!target || !absent) {
            return step::failed;
        }
        facts.kind = target_kind::none;
    } else if (S_ISLNK(info.st_mode)) {
        const bool followed = trusted_link(info) && ++state.hops <= link_hops &&
                              put_link_text(state, handle, !last || slash);
        close(handle);
        return followed ? step::walked : step::failed;
    } else if (!target) {
        if (!S_ISDIR(info.st_mode)) {
            close(handle);
            return step::failed;
        }
        enter(state, handle);
        return step::walked;
    }
    place.folder = state.folder;
    state.folder = AT_FDCWD;
    place.name = name;
    if (handle < 0) {
        return step::target;
    }
    const bool read = read_target(handle, place, facts);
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

// The path of the file open as `fd` for the calls that take no handle: the kernel's own link
// to the very file.
std::string path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Where the old file's extended attributes are read from: the kernel's link to the very file
// (`path`), or, where /proc is not mounted, a handle that may read it (`fd`, not -1).
struct attribute_source {
    std::string path;
    int fd;
};

ssize_t list_attributes(const attribute_source& source, char* list, std::size_t size) {
    return source.fd >= 0 ? flistxattr(source.fd, list, size)
                          : listxattr(source.path.c_str(), list, size);
}

ssize_t attribute_value(const attribute_source& source, const char* name, void* value,
                        std::size_t size) {
    return source.fd >= 0 ? fgetxattr(source.fd, name, value, size)
                          : getxattr(source.path.c_str(), name, value, size);
}

// Reads every extended attribute of the old file into `place.attributes`. False when they
// cannot all be read; true, with none, where the file system has none.
bool read_attributes(const attribute_source& source, index_place& place) {
    const ssize_t listed = list_attributes(source, nullptr, 0);
    if (listed <= 0) {
        return listed == 0 || errno == ENOTSUP;
    }
    const auto names_size = static_cast<std::size_t>(listed);
    const std::unique_ptr<char[]> names(new (std::nothrow) char[names_size]);
    if (!names || list_attributes(source, names.get(), names_size) != listed) {
        return false;
    }
    std::size_t total = 0;
    for (std::size_t at = 0; at < names_size; at += std::strlen(&names[at]) + 1) {
        const ssize_t size = attribute_value(source, &names[at], nullptr, 0);
        if (size < 0) {
            return false;
        }
        total += std::strlen(&names[at]) + 1 + 4 + static_cast<std::size_t>(size);
    }
    place.attributes.reset(new (std::nothrow) char[total]);
    if (!place.attributes) {
        return false;
    }
    std::size_t used = 0;
    for (std::size_t at = 0; at < names_size; at += std::strlen(&names[at]) + 1) {
        // name, NUL, 4-byte size, value
        const std::size_t head = std::strlen(&names[at]) + 1 + 4;
        if (used + head > total) {
            return false;
        }
        std::memcpy(&place.attributes[used], &names[at], head - 4);
        const ssize_t size = attribute_value(source, &names[at], &place.attributes[used + head],
                                             total - used - head);
        if (size < 0) {
            return false;
        }
        const auto value_size = static_cast<std::uint32_t>(size);
        std::memcpy(&place.attributes[used + head - 4], &value_size, 4);
        used += head + value_size;
        place.has_access_list =
            place.has_access_list || std::strcmp(&names[at], access_list_name) == 0;
    }
    place.attributes_size = used;
    return true;
}

// Reads the old regular file's extended attributes, through /proc where it is mounted, else
// through a handle opened for reading and checked to be the file judged. False when they
// cannot be read.
bool read_old_attributes(int target, const struct stat& info, index_place& place) {
    attribute_source source{path_of(target), -1};
    if (access(source.path.c_str(), F_OK) == 0) {
        return read_attributes(source, place);
    }
    source.fd = openat(place.folder, place.name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    const bool read = source.fd >= 0 && fstat(source.fd, &opened) == 0 &&
                      opened.st_dev == info.st_dev && opened.st_ino == info.st_ino &&
                      read_attributes(source, place);
    if (source.fd >= 0) {
        close(source.fd);
    }
    return read;
}

// Whether this user may open the target open as `target` for writing: by the effective user
// and groups and any access list, as an open for writing judges; by its name where /proc is
// not mounted.
bool may_write(int target, const index_place& place) {
    const std::string path = path_of(target);
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) {
        return true;
    }
    return errno == ENOENT && access(path.c_str(), F_OK) != 0 &&
           faccessat(place.folder, place.name.c_str(), W_OK, AT_EACCESS) == 0;
}

// Whether a new file that this user makes in the folder `folder_info` can get the group `gid`.
bool group_can_be_given(gid_t gid, const struct stat& folder_info) {
    if (geteuid() == 0 || gid == getegid() ||
        ((folder_info.st_mode & S_ISGID) != 0 && gid == folder_info.st_gid)) {
        return true;
    }
    const int count = getgroups(0, nullptr);
    const std::unique_ptr<gid_t[]> groups(new (std::nothrow)
                                              gid_t[static_cast<std::size_t>(std::max(count, 1))]);
    const int got = groups ? getgroups(count, groups.get()) : -1;
    return got > 0 && std::find(groups.get(), groups.get() + got, gid) != groups.get() + got;
}

// Whether the target open as `target` is bound onto its name from another mount.
bool mount_point(int target, int folder, const struct stat& info, const struct stat& folder_info) {
    if (info.st_dev != folder_info.st_dev) {
        return true;
    }
#if defined(__linux__)
    struct statx file_mount {};
    struct statx folder_mount {};
    return statx(target, "", AT_EMPTY_PATH, STATX_MNT_ID, &file_mount) == 0 &&
           statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &folder_mount) == 0 &&
           (file_mount.stx_mask & folder_mount.stx_mask & STATX_MNT_ID) != 0 &&
           file_mount.stx_mnt_id != folder_mount.stx_mnt_id;
#else
    (void)target;
    (void)folder;
    return false;
#endif
}

bool read_target(int target, index_place& place, index_facts& facts) {
    struct stat info {};
    struct stat folder_info {};
    if (fstat(target, &info) != 0 || fstatat(place.folder, "", &folder_info, AT_EMPTY_PATH) != 0) {
        return false;
    }
    place.device = info.st_dev;
    place.inode = info.st_ino;
    place.owner = info.st_uid;
    place.group = info.st_gid;
    place.mode = info.st_mode & 07777;
    facts.kind = S_ISREG(info.st_mode)                            ? target_kind::regular
                 : S_ISFIFO(info.st_mode)                         ? target_kind::fifo
                 : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? target_kind::device
                                                                  : target_kind::other;
    facts.ours = info.st_uid == geteuid();
    facts.other_links = facts.kind == target_kind::regular && info.st_nlink > 1;
    facts.mount_point = mount_point(target, place.folder, info, folder_info);
    facts.writable = may_write(target, place);
    facts.keepable =
        facts.kind == target_kind::regular &&
        (geteuid() == 0 || (facts.ours && group_can_be_given(info.st_gid, folder_info))) &&
        read_old_attributes(target, info, place);
    return true;
}

// Whether another user than this one is in the group `gid`: named in its entry, or with it as
// their own group. True where the user and group lists cannot be read.
bool group_has_others(gid_t gid) {
    std::FILE* users = std::fopen("/etc/passwd", "re");
    std::FILE* groups = users != nullptr ? std::fopen("/etc/group", "re") : nullptr;
    bool others = groups == nullptr;
    char* line = nullptr;
    std::size_t room = 0;
    std::string own_name;
    // name:password:uid:gid:...
    while (!others && getline(&line, &room, users) > 0) {
        char* fields[4] = {};
        char* rest = line;
        for (char*& field : fields) {
            field = strsep(&rest, ":");
        }
        if (fields[3] == nullptr) {
            continue;
        }
        const unsigned long uid = std::strtoul(fields[2], nullptr, 10);
        if (uid == geteuid()) {
            own_name = fields[0];
        } else if (std::strtoul(fields[3], nullptr, 10) == gid) {
            others = true;
        }
    }
    // name:password:gid:member,member...
    while (!others && getline(&line, &room, groups) > 0) {
        char* fields[4] = {};
        char* rest = line;
        for (char*& field : fields) {
            field = strsep(&rest, ":\n");
        }
        if (fields[3] == nullptr || std::strtoul(fields[2], nullptr, 10) != gid) {
            continue;
        }
        for (char* members = fields[3]; members != nullptr && !others;) {
            const char* member = strsep(&members, ",\n");
            others = *member != '\0' && own_name != member;
        }
    }
    std::free(line);
    if (groups != nullptr) {
        std::fclose(groups);
    }
    if (users != nullptr) {
        std::fclose(users);
    }
    return others;
}

void read_folder(const index_place& place, index_facts& facts) {
    struct stat info {};
    if (fstatat(place.folder, "", &info, AT_EMPTY_PATH) != 0) {
        return;
    }
    facts.folder_sticky = (info.st_mode & S_ISVTX) != 0;
    facts.folder_shared = (info.st_mode & S_IWOTH) != 0 ||
                          ((info.st_mode & S_IWGRP) != 0 && group_has_others(info.st_gid));
    const bool writable = faccessat(place.folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
    int flags = 0;
#if defined(__linux__)
    // The folder's flags need a handle that may read it; without one they are taken as none.
    const int readable = openat(place.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0) {
        if (ioctl(readable, FS_IOC_GETFLAGS, &flags) != 0) {
            flags = 0;
        }
        close(readable);
    }
    const bool immutable = (flags & FS_IMMUTABLE_FL) != 0;
    const bool append_only = (flags & FS_APPEND_FL) != 0;
#else
    const bool immutable = false;
    const bool append_only = false;
#endif
    facts.folder_renames = writable && !immutable && !append_only;
    facts.folder_appends = writable && !immutable && append_only;
}

}  // namespace

bool find_index_place(index_place& place, index_facts& facts) {
    place.folder = AT_FDCWD;
    place.attributes.reset();
    place.attributes_size = 0;
    place.has_access_list = false;
    place.device = 0;
    place.inode = 0;
    facts = index_facts{};
    walk state{std::unique_ptr<char[]>(new (std::nothrow) char[walk_room]), walk_room, AT_FDCWD, 0};
    if (!state.text) {
        return false;
    }
    constexpr std::string_view first = "map_index";
    state.start -= first.size();
    first.copy(&state.text[state.start], first.size());
    const bool found = walk_to_target(state, place, facts);
    enter(state, AT_FDCWD);
    if (!found) {
        release_index_place(place);
        return false;
    }
    read_folder(place, facts);
    return true;
}

void release_index_place(index_place& place) {
    if (place.folder >= 0) {
        close(place.folder);
    }
    place.folder = AT_FDCWD;
}
namespace {

// How a failed call that gives the new file some of the old one's metadata is taken:
// `cannot_keep` where no new file can have it, which makes the old file written in place;
// `none` where the attribute is simply not kept (one that only the system or a privileged user
// may set); `other` for every other failure, which fails the run.
create_failure attribute_failure(const char* name, int error) {
    const bool refused = error == EPERM || error == EACCES || error == ENOTSUP;
    if (std::strcmp(name, access_list_name) == 0) {
        return refused || error == E2BIG ? create_failure::cannot_keep : create_failure::other;
    }
    return refused ? create_failure::none : create_failure::other;
}

// Gives the new file `fd` what the place's old file has: owner (when root runs) and group,
// extended attributes with the access list, permission bits, in that order (a change of owner
// clears the set-user-id and set-group-id bits). Nothing where there is no old regular file.
create_failure give_old_metadata(const index_place& place, int fd) {
    if (place.inode == 0) {
        return create_failure::none;
    }
    struct stat made {};
    if (fstat(fd, &made) != 0) {
        return create_failure::other;
    }
    if ((place.owner != made.st_uid || place.group != made.st_gid) &&
        fchown(fd, geteuid() == 0 ? place.owner : static_cast<uid_t>(-1), place.group) != 0) {
        return errno == EPERM ? create_failure::cannot_keep : create_failure::other;
    }
    for (std::size_t at = 0; at < place.attributes_size;) {
        const char* name = &place.attributes[at];
        const std::size_t name_size = std::strlen(name) + 1;
        std::uint32_t size = 0;
        std::memcpy(&size, &place.attributes[at + name_size], 4);
        if (fsetxattr(fd, name, &place.attributes[at + name_size + 4], size, 0) != 0) {
            const create_failure failure = attribute_failure(name, errno);
            if (failure != create_failure::none) {
                return failure;
            }
        }
        at += name_size + 4 + size;
    }
    // None where the old file has none, though the folder's default access list gave one.
    if (!place.has_access_list && fremovexattr(fd, access_list_name) != 0 && errno != ENODATA &&
        errno != ENOTSUP) {
        return create_failure::other;
    }
    return fchmod(fd, place.mode) == 0 ? create_failure::none : create_failure::other;
}

// Takes the lock that runs writing one file in place take turns by, waiting for it. A file
// system without such locks (some network ones) is written unlocked, as before them.
bool lock_for_writing(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
        if (errno == EINVAL || errno == ENOLCK || errno == ENOTSUP) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// The stream over `fd`, open for binary writing, unbuffered: the writing pass gathers its
// output in large buffers, each of which goes straight to write(2). Null, with `fd` closed,
// on failure.
std::FILE* unbuffered_stream(int fd) {
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        close(fd);
        return nullptr;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

}  // namespace

std::FILE* create_new_file(const index_place& place, const std::string& name, create_failure& why) {
    // 0666 less the umask, as any new file, where there is no old one to take after.
    const int fd =
        openat(place.folder, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        why = errno == EEXIST                     ? create_failure::exists
              : errno == EACCES || errno == EPERM ? create_failure::no_room
                                                  : create_failure::other;
        return nullptr;
    }
    why = give_old_metadata(place, fd);
    std::FILE* file = why == create_failure::none ? writeback_stream(fd) : nullptr;
    if (file == nullptr) {
        if (why == create_failure::none) {
            why = create_failure::other;
        }
        close(fd);
        unlinkat(place.folder, name.c_str(), 0);
        return nullptr;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

std::FILE* open_existing(const index_place& place) {
    if (place.way == index_way::create_in_place) {
        const int fd = openat(place.folder, place.name.c_str(),
                              O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 || !lock_for_writing(fd)) {
            if (fd >= 0) {
                close(fd);
            }
            return nullptr;
        }
        return unbuffered_stream(fd);
    }
    // A FIFO without a reader refuses at once instead of waiting for one.
    const int flags = O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC |
                      (place.way == index_way::stream ? O_NONBLOCK : 0);
    const int fd = openat(place.folder, place.name.c_str(), flags);
    if (fd < 0) {
        return nullptr;
    }
    // What was opened must be the file judged: another user may have swapped the name since.
    struct stat info {};
    bool usable =
        fstat(fd, &info) == 0 && info.st_dev == place.device && info.st_ino == place.inode;
    if (usable && place.way == index_way::stream) {
        usable = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
    }
    if (usable && place.way == index_way::in_place) {
        usable = lock_for_writing(fd);
    }
    if (!usable) {
        close(fd);
        return nullptr;
    }
    return unbuffered_stream(fd);
}

bool close_durably(std::FILE* file) {
    const bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
#if defined(__linux__)
    // The pending file's stream flushes to the disk as it closes (writeback_close).
    const bool synced = written;
#else
    const bool synced = written && fsync(fileno(file)) == 0;
#endif
    const bool closed = std::fclose(file) == 0;
    return synced && closed;
}

bool close_in_place(std::FILE* file) {
    const int fd = fileno(file);
    const bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
    const off_t end = written ? lseek(fd, 0, SEEK_CUR) : -1;
    const bool synced = end >= 0 && ftruncate(fd, end) == 0 && fsync(fd) == 0;
    const bool closed = std::fclose(file) == 0;
    return synced && closed;
}

bool close_stream(std::FILE* file) {
    const bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

bool rename_over(const index_place& place, const std::string& from) {
    return renameat(place.folder, from.c_str(), place.folder, place.name.c_str()) == 0;
}

void flush_folder(const index_place& place) {
    // The rename lives in the folder: flushed, it survives a power loss. The walk's handle
    // only looks names up, and the working folder has none.
    const int readable = openat(place.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0) {
        (void)fsync(readable);
        close(readable);
    }
}

void remove_file(const index_place& place, const std::string& name) {
    unlinkat(place.folder, name.c_str(), 0);
}

void remove_file_now(int folder, const char* name) { unlinkat(folder, name, 0); }
