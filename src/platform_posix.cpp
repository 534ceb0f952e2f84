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
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "pending_file.h"
#include "platform.h"

bool interrupt_ends_the_run(int event) {
    // All but the signals that cannot be caught and those that are ignored or stop.
    if (event < 1 || event > SIGRTMAX) {
        return false;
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
            return false;
        default:
            return true;
    }
}

namespace {

extern "C" void remove_and_end(int signal_number) {
    switch (pending_stage_now()) {
        case pending_stage::placed:
            // The new index is in place: the run is done, whatever comes now.
            _exit(0);
        case pending_stage::written:
            remove_pending_now();
            break;
        case pending_stage::none:
            break;
    }
    // Ends the process as the signal would have (a core where it dumps one), once this
    // handler returns and the signal is no longer blocked.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    raise(signal_number);
}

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

}  // namespace

bool prepare_process() {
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
    action.sa_handler = remove_and_end;
    sigfillset(&action.sa_mask);
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        struct sigaction old {};
        // A signal the caller ignores (nohup, a background job) stays ignored, and one it
        // blocks stays blocked and never comes.
        if (interrupt_ends_the_run(signal_number) && sigismember(&blocked, signal_number) == 0 &&
            sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            sigaction(signal_number, &action, nullptr);
        }
    }
    return true;
}

int argument_count(int argc) { return argc; }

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

namespace {

// Links followed in one lookup before it counts as a loop, as the kernel counts.
constexpr int link_hops = 40;

// A link may lead wherever its owner chose: followed only when this user or root made it.
bool trusted_link(const struct stat& info) { return info.st_uid == geteuid() || info.st_uid == 0; }

// The text of the link `name` in `folder`, or "" when it cannot be read.
std::string link_text(int folder, const std::string& name) {
    char text[PATH_MAX];
    const ssize_t length = readlinkat(folder, name.c_str(), text, sizeof text);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) {
        return {};
    }
    return {text, static_cast<std::size_t>(length)};
}

// Follows `path` from the folder `from` one name at a time, as the kernel would, with every
// link on the way checked; a link counts towards `hops`. With `to_folder` the whole path must
// lead to a folder, returned open in `folder`; otherwise its last name is the target, returned
// as the folder it lies in (open, in `folder`) and its `name` there, which may not exist yet.
// False when the path may not be followed. Folders are opened only to look names up in them:
// a name that turns into a link meanwhile fails the step.
bool follow(int from, const std::string& path, bool to_folder, int& hops, int& folder,
            std::string& name);

// The names that `path` steps through, without empty ones and ".".
std::vector<std::string> steps_of(const std::string& path) {
    std::vector<std::string> steps;
    for (std::size_t pos = 0; pos < path.size();) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        std::string step = path.substr(pos, end - pos);
        if (!step.empty() && step != ".") {
            steps.push_back(std::move(step));
        }
        pos = end + 1;
    }
    return steps;
}

// The folder that the name `step` in `current` leads to, opened to look names up in: a folder,
// or a trusted link to one, followed. -1 when it leads to none or may not be followed.
int folder_step(int current, const std::string& step, const struct stat& info, int& hops) {
    if (!S_ISLNK(info.st_mode)) {
        return openat(current, step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const std::string text = link_text(current, step);
    int next = -1;
    std::string unused;
    if (!trusted_link(info) || ++hops > link_hops || text.empty() ||
        !follow(current, text, true, hops, next, unused)) {
        return -1;
    }
    return next;
}

bool follow(int from, const std::string& path, bool to_folder, int& hops, int& folder,
            std::string& name) {
    const std::vector<std::string> steps = steps_of(path);
    // A target named by a path that ends in a slash, "." or ".." would be a folder.
    const std::string last = path.substr(path.rfind('/') + 1);
    if (path.empty() ||
        (!to_folder && (steps.empty() || last.empty() || last == "." || last == ".."))) {
        return false;
    }
    int current = path[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                 : openat(from, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::size_t folders = to_folder ? steps.size() : steps.size() - 1;
    for (std::size_t i = 0; current >= 0 && i < folders; ++i) {
        struct stat info {};
        const int next = fstatat(current, steps[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
                             ? folder_step(current, steps[i], info, hops)
                             : -1;
        close(current);
        current = next;
    }
    if (current < 0) {
        return false;
    }
    if (to_folder) {
        folder = current;
        name.clear();
        return true;
    }
    // The target: a new file, a file of any kind, or a link to follow on.
    struct stat info {};
    const bool exists = fstatat(current, steps.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
        close(current);
        return false;
    }
    if (!exists || !S_ISLNK(info.st_mode)) {
        folder = current;
        name = steps.back();
        return true;
    }
    const std::string text = link_text(current, steps.back());
    const bool followed = trusted_link(info) && ++hops <= link_hops && !text.empty() &&
                          follow(current, text, false, hops, folder, name);
    close(current);
    return followed;
}

// Whether a new file that this user makes in the folder `folder_info` can get the group `gid`.
bool group_can_be_given(gid_t gid, const struct stat& folder_info) {
    if (geteuid() == 0 || gid == getegid() ||
        ((folder_info.st_mode & S_ISGID) != 0 && gid == folder_info.st_gid)) {
        return true;
    }
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
    const int got = getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Whether renaming a new file over `name` in `folder` is possible and keeps the old file what
// it is for every reader: not a mount point (a file bound into a container), in a folder that
// allows renames (not append-only or immutable), with no other hard links, and an owner and
// group that this user can give a new file.
bool rename_keeps_it(int folder, const std::string& name, const struct stat& info,
                     const struct stat& folder_info) {
    if (info.st_nlink != 1 || info.st_dev != folder_info.st_dev) {
        return false;
    }
    if (geteuid() != 0 &&
        (info.st_uid != geteuid() || !group_can_be_given(info.st_gid, folder_info))) {
        return false;
    }
#if defined(__linux__)
    struct statx file_mount {};
    struct statx folder_mount {};
    if (statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file_mount) == 0 &&
        statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &folder_mount) == 0 &&
        (file_mount.stx_mask & folder_mount.stx_mask & STATX_MNT_ID) != 0 &&
        file_mount.stx_mnt_id != folder_mount.stx_mnt_id) {
        return false;
    }
    int flags = 0;
    return ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0 ||
           (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
#else
    return true;
#endif
}

// The path of `name` in `folder` for the calls that take no folder.
std::string path_in(int folder, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

// Gives the new file `fd` what the place's old file has: owner (when root runs) and group,
// access list, permission bits. True when there is no old regular file.
bool give_old_metadata(const index_place& place, int fd) {
    struct stat old {};
    if (fstatat(place.folder, place.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISREG(old.st_mode)) {
        return true;
    }
    struct stat made {};
    if (fstat(fd, &made) != 0) {
        return false;
    }
    if ((old.st_uid != made.st_uid || old.st_gid != made.st_gid) &&
        fchown(fd, geteuid() == 0 ? old.st_uid : static_cast<uid_t>(-1), old.st_gid) != 0) {
        return false;
    }
#if defined(__linux__)
    // The access list, or none where the old file has none (the folder's default may give one).
    constexpr const char* acl = "system.posix_acl_access";
    char entries[4096];
    // Through the file itself where this user may read it, else through its path in /proc
    // (reading an access list needs no read access); without either it is unknown, and the
    // old index is written in place instead.
    const int readable = openat(place.folder, place.name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const ssize_t size = readable >= 0 ? fgetxattr(readable, acl, entries, sizeof entries)
                                       : getxattr(path_in(place.folder, place.name).c_str(), acl,
                                                  entries, sizeof entries);
    if (readable >= 0) {
        const int error = errno;
        close(readable);
        errno = error;
    }
    if (size >= 0 ? fsetxattr(fd, acl, entries, static_cast<std::size_t>(size), 0) != 0
                  : (errno != ENODATA && errno != ENOTSUP) ||
                        (fremovexattr(fd, acl) != 0 && errno != ENODATA && errno != ENOTSUP)) {
        return false;
    }
#endif
    return fchmod(fd, old.st_mode & 07777) == 0;
}

}  // namespace

bool find_index_place(index_place& place) {
    place.folder = -1;
    place.way = index_way::replace;
    int hops = 0;
    if (!follow(AT_FDCWD, "map_index", false, hops, place.folder, place.name)) {
        return false;
    }
    // Read access, where this user has it, for the folder's flags and its flush.
    const int readable = openat(place.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0) {
        close(place.folder);
        place.folder = readable;
    }
    struct stat folder_info {};
    struct stat info {};
    if (fstat(place.folder, &folder_info) != 0) {
        release_index_place(place);
        return false;
    }
    if (fstatat(place.folder, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // Nothing there yet: a new index.
        if (errno == ENOENT) {
            return true;
        }
        release_index_place(place);
        return false;
    }
    bool allowed = true;
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) || S_ISFIFO(info.st_mode)) {
        // Never replaced by a regular file: the index is written into it, as an open would.
        place.way = index_way::stream;
    } else if (S_ISSOCK(info.st_mode)) {
        allowed = false;
    } else if (S_ISREG(info.st_mode)) {
        // Another user's file in a sticky folder, as the kernel's protection rules have it;
        // and a file that an open for writing would refuse, although a rename could replace it.
        allowed = !((folder_info.st_mode & S_ISVTX) != 0 && info.st_uid != geteuid()) &&
                  faccessat(place.folder, place.name.c_str(), W_OK, AT_EACCESS) == 0;
        if (!rename_keeps_it(place.folder, place.name, info, folder_info)) {
            place.way = index_way::in_place;
        }
    }
    if (!allowed) {
        release_index_place(place);
    }
    return allowed;
}

void release_index_place(index_place& place) {
    if (place.folder >= 0) {
        close(place.folder);
    }
    place.folder = -1;
}

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

held_interrupts hold_interrupts() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number = 1; signal_number <= SIGRTMAX && signal_number <= 64; ++signal_number) {
        if (interrupt_ends_the_run(signal_number)) {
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
    std::FILE* file = give_old_metadata(place, fd) ? writeback_stream(fd) : nullptr;
    if (file == nullptr) {
        why = create_failure::cannot_keep;
        close(fd);
        unlinkat(place.folder, name.c_str(), 0);
        return nullptr;
    }
    why = create_failure::none;
    // The writing pass gathers its output in large buffers: unbuffered, each of them goes
    // straight to write(2).
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

std::FILE* open_existing(const index_place& place) {
    // A FIFO without a reader refuses at once instead of waiting for one.
    const int flags = O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC |
                      (place.way == index_way::stream ? O_NONBLOCK : 0);
    const int fd = openat(place.folder, place.name.c_str(), flags);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    struct stat folder_info {};
    bool usable = fstat(fd, &info) == 0 && fstat(place.folder, &folder_info) == 0 &&
                  S_ISREG(info.st_mode) == static_cast<int>(place.way == index_way::in_place);
    // In a folder that other users may write, a file this user does not own may be a link to
    // someone else's file, put there for this run to write into, as the kernel's
    // protected-regular rule has it.
    if (usable && place.way == index_way::in_place &&
        (folder_info.st_mode & (S_ISVTX | S_IWOTH)) != 0 && info.st_uid != geteuid()) {
        usable = false;
    }
    if (usable && place.way == index_way::stream) {
        usable = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
    }
    std::FILE* file = usable ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        close(fd);
        return nullptr;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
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
    // The rename lives in the folder: flushed, it survives a power loss.
    (void)fsync(place.folder);
}

void remove_file(const index_place& place, const std::string& name) {
    unlinkat(place.folder, name.c_str(), 0);
}

void remove_file_now(int folder, const char* name) { unlinkat(folder, name, 0); }
