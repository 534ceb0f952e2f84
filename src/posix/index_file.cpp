// The new index's file on POSIX hosts: created with the old one's metadata, opened, closed,
// renamed, removed.
#include "index_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "posix/internal.h"
#include "waiting.h"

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

extern "C" int writeback_close(void* cookie) {
    auto* file = static_cast<writeback*>(cookie);
    const bool closed = close(file->fd) == 0;
    delete file;
    return closed ? 0 : -1;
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

// Whether the failed call that gives a new file some metadata that differs from its own found
// metadata that no new file of this user's can get: refused (EPERM, EACCES), an id that this
// user namespace cannot give (EINVAL), a call the file system lacks (ENOSYS, ENOTSUP).
bool cannot_be_given(int error) {
    return error == EPERM || error == EACCES || error == EINVAL || error == ENOSYS ||
           error == ENOTSUP || error == EOPNOTSUPP;
}

// How a failed call that gives the new file some of the old one's metadata is taken:
// `cannot_keep` where no new file can have it, which makes the old file written in place;
// `none` where the attribute is simply not kept (one that only the system or a privileged user
// may set); `other` for every other failure, which fails the run.
create_failure attribute_failure(const char* name, int error) {
    if (std::strcmp(name, access_list_name) == 0) {
        return cannot_be_given(error) || error == E2BIG ? create_failure::cannot_keep
                                                        : create_failure::other;
    }
    return error == EPERM || error == EACCES || error == ENOTSUP ? create_failure::none
                                                                 : create_failure::other;
}

// Gives the new file `fd` what the place's old file has, only where it differs: owner (when
// root runs) and group, then, with the access list the folder's default gave it removed first
// (where the old file has none, and so that the attributes find room), the extended attributes
// with the access list, then the permission bits (a change of owner clears the set-user-id and
// set-group-id bits). Nothing where there is no old regular file. On failure `failed` says
// what the call that failed said.
create_failure give_old_metadata(const index_place& place, int fd, failure& failed) {
    if (place.state->old.inode == 0) {
        return create_failure::none;
    }
    struct stat made {};
    if (fstat(fd, &made) != 0) {
        failed = system_failure(errno);
        return create_failure::other;
    }
    if ((place.state->old.owner != made.st_uid || place.state->old.group != made.st_gid) &&
        fchown(fd, geteuid() == 0 ? place.state->old.owner : static_cast<uid_t>(-1),
               place.state->old.group) != 0) {
        const int error = errno;
        failed = system_failure(error);
        return cannot_be_given(error) ? create_failure::cannot_keep : create_failure::other;
    }
    if (!place.state->old.has_access_list && fremovexattr(fd, access_list_name) != 0) {
        const int error = errno;
        if (error != ENODATA && error != ENOTSUP) {
            failed = system_failure(error);
            return create_failure::other;
        }
    }
    for (std::size_t at = 0; at < place.state->old.attributes_size;) {
        const char* name = &place.state->old.attributes[at];
        const std::size_t name_size = std::strlen(name) + 1;
        std::uint32_t size = 0;
        std::memcpy(&size, &place.state->old.attributes[at + name_size], 4);
        if (fsetxattr(fd, name, &place.state->old.attributes[at + name_size + 4], size, 0) != 0) {
            const int error = errno;
            const create_failure why = attribute_failure(name, error);
            if (why != create_failure::none) {
                failed = system_failure(error);
                return why;
            }
        }
        at += name_size + 4 + size;
    }
    // The mode as it is now: a change of owner may have cleared bits.
    if (fstat(fd, &made) != 0) {
        failed = system_failure(errno);
        return create_failure::other;
    }
    if ((made.st_mode & 07777) == place.state->old.mode || fchmod(fd, place.state->old.mode) == 0) {
        return create_failure::none;
    }
    const int error = errno;
    failed = system_failure(error);
    return cannot_be_given(error) ? create_failure::cannot_keep : create_failure::other;
}

// Takes the lock that runs writing one file in place take turns by, waiting out a holder (any
// user who may read the file can lock it), so that a holder that stays fails the run instead
// of holding it forever. A file system without such locks (some network ones) is written
// unlocked, as before them.
failure lock_for_writing(int fd) {
    return waiting_out([fd](failure& failed) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0) {
            return try_result::done;
        }
        const int error = errno;
        if (error == EINVAL || error == ENOLCK || error == ENOTSUP) {
            return try_result::done;
        }
        if (error == EAGAIN || error == EACCES || error == EINTR) {
            return try_result::held;
        }
        failed = system_failure(error);
        return try_result::failed;
    });
}

// The stream over `fd`, open for binary writing, unbuffered: the writing pass gathers its
// output in large buffers, each of which goes straight to write(2). Null, with `fd` closed
// and `failed` saying why, on failure.
std::FILE* unbuffered_stream(int fd, failure& failed) {
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        failed = system_failure(errno);
        close(fd);
        return nullptr;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// A new file without a name in the folder `folder`, which the kernel frees with its last
// descriptor unless it is given a name in the folder first: a run killed before then leaves
// nothing. -1 with `error` 0 where this system or file system makes no unnamed files (or no
// /proc to name one by), so that a named file is made instead; -1 with `error` the create's
// errno where the folder refuses the file.
int make_unnamed(int folder, int& error) {
    error = 0;
#if defined(__linux__)
    const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        if (access(path_of(fd).c_str(), F_OK) == 0) {
            return fd;
        }
        close(fd);
        return -1;
    }
    error = errno;
    // Unknown to the file system (FUSE, network ones) or to an older kernel, which opens the
    // folder itself and refuses that.
    if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
        error = 0;
    }
#else
    (void)folder;
#endif
    return -1;
}

}  // namespace

new_file create_new_file(index_place& place, const std::string& name, create_failure& why,
                         failure& failed) {
    new_file made{nullptr, false};
    // 0666 less the umask, as any new file, where there is no old one to take after.
    int error = 0;
    // Asked once: a file system that made none will make none under the next name either.
    int fd = place.state->makes_no_unnamed ? -1 : make_unnamed(place.state->folder, error);
    made.unnamed = fd >= 0;
    place.state->makes_no_unnamed = !made.unnamed && error == 0;
    if (!made.unnamed && error == 0) {
        fd = openat(place.state->folder, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                    0666);
        error = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
        failed = system_failure(error);
        why = error == EEXIST                     ? create_failure::exists
              : error == EACCES || error == EPERM ? create_failure::name_refused
                                                  : create_failure::other;
        return made;
    }
    why = give_old_metadata(place, fd, failed);
    if (why == create_failure::none) {
        made.stream = writeback_stream(fd);
        if (made.stream == nullptr) {
            failed = system_failure(errno);
            why = create_failure::other;
        }
    }
    if (made.stream == nullptr) {
        close(fd);
        if (!made.unnamed) {
            unlinkat(place.state->folder, name.c_str(), 0);
        }
        return new_file{nullptr, false};
    }
    std::setvbuf(made.stream, nullptr, _IONBF, 0);
    place.state->new_descriptor = fd;
    return made;
}

failure flush_new_file(const index_place& place, const new_file& file) {
    if (std::fflush(file.stream) != 0 || std::ferror(file.stream) != 0) {
        return write_failure();
    }
    if (fsync(place.state->new_descriptor) != 0) {
        return system_failure(errno);
    }
    return {failure_kind::none, 0};
}

std::FILE* open_target(const index_place& place, failure& failed) {
    if (place.way == index_way::create_in_place) {
        const int fd = openat(place.state->folder, place.name.c_str(),
                              O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            failed = system_failure(errno);
            return nullptr;
        }
        failed = lock_for_writing(fd);
        if (failed.kind != failure_kind::none) {
            close(fd);
            return nullptr;
        }
        return unbuffered_stream(fd, failed);
    }
    // Without waiting: a FIFO without a reader refuses at once instead of waiting for one, and
    // a file under another program's read lease refuses until the lease is let go, which is
    // waited out as a lock is (the kernel would wait 45 s for its holder by default).
    int fd = -1;
    failed = waiting_out([&place, &fd](failure& open_failed) {
        fd = openat(place.state->folder, place.name.c_str(),
                    O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            return try_result::done;
        }
        const int error = errno;
        if (error == EWOULDBLOCK && place.way == index_way::in_place) {
            return try_result::held;
        }
        // The name judged was no link: a link there now was put in its place since.
        open_failed = error == ELOOP ? failure{failure_kind::changed, 0} : system_failure(error);
        return try_result::failed;
    });
    if (fd < 0) {
        return nullptr;
    }
    // What was opened must be the file judged: another user may have swapped the name since.
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        failed = system_failure(errno);
        close(fd);
        return nullptr;
    }
    if (info.st_dev != place.state->old.device || info.st_ino != place.state->old.inode) {
        failed = {failure_kind::changed, 0};
        close(fd);
        return nullptr;
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        failed = system_failure(errno);
        close(fd);
        return nullptr;
    }
    if (place.way == index_way::in_place) {
        failed = lock_for_writing(fd);
        if (failed.kind != failure_kind::none) {
            close(fd);
            return nullptr;
        }
    }
    return unbuffered_stream(fd, failed);
}

failure close_index_file(std::FILE* file, index_way way) {
    const int fd = fileno(file);
    failure failed{failure_kind::none, 0};
    if (std::fflush(file) != 0 || std::ferror(file) != 0) {
        failed = write_failure();
    } else if (way == index_way::in_place || way == index_way::create_in_place) {
        const off_t end = lseek(fd, 0, SEEK_CUR);
        if (end < 0 || ftruncate(fd, end) != 0 || fsync(fd) != 0) {
            failed = system_failure(errno);
        }
    }
    if (std::fclose(file) != 0 && failed.kind == failure_kind::none) {
        failed = system_failure(errno);
    }
    return failed;
}

namespace {

// Gives the unnamed new file open as `fd` the name `name` in the place's folder, and flushes it
// again where the file system needs that: as place_new_file says, the file left open.
create_failure name_unnamed(const index_place& place, int fd, const std::string& name,
                            failure& failed) {
    if (linkat(AT_FDCWD, path_of(fd).c_str(), place.state->folder, name.c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
        const int error = errno;
        failed = system_failure(error);
        return error == EEXIST ? create_failure::exists : create_failure::other;
    }
#if defined(__linux__)
    // btrfs logs an unnamed file's flush without the file: flushed again now that it has a name,
    // or a power loss after the rename could leave the name without the bytes.
    struct statfs system {};
    const bool measured = fstatfs(fd, &system) == 0;
    if (!measured ||
        (static_cast<std::uint32_t>(system.f_type) == BTRFS_SUPER_MAGIC && fsync(fd) != 0)) {
        failed = system_failure(errno);
        unlinkat(place.state->folder, name.c_str(), 0);
        return measured ? create_failure::not_flushed : create_failure::other;
    }
#endif
    return create_failure::none;
}

// Makes the rename into the place's folder durable: flushed, it survives a power loss. The
// walk's handle only looks names up, and the working folder has none.
void flush_folder(const index_place& place) {
    const int readable = openat(place.state->folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0) {
        (void)fsync(readable);
        close(readable);
    }
}

}  // namespace

create_failure place_new_file(const index_place& place, const new_file& file,
                              const std::string& name, failure& failed) {
    if (file.unnamed) {
        const create_failure named = name_unnamed(place, place.state->new_descriptor, name, failed);
        if (named == create_failure::exists) {
            return named;
        }
        if (named != create_failure::none) {
            (void)std::fclose(file.stream);
            return named;
        }
    }
    const bool renamed =
        renameat(place.state->folder, name.c_str(), place.state->folder, place.name.c_str()) == 0;
    if (!renamed) {
        failed = system_failure(errno);
        if (file.unnamed) {
            unlinkat(place.state->folder, name.c_str(), 0);
        }
    }
    // Flushed before: the close has nothing left to report.
    (void)std::fclose(file.stream);
    if (!renamed) {
        return create_failure::other;
    }
    flush_folder(place);
    return create_failure::none;
}

void remove_file(const index_place& place, const std::string& name) {
    unlinkat(place.state->folder, name.c_str(), 0);
}

namespace {

// What a handler removes, and can reach nothing else for: written only while the interrupts
// are held, and read only once the pending file says it is named.
char recorded_name[longest_new_file_name + 1];
int recorded_folder = AT_FDCWD;

}  // namespace

void record_new_file(const index_place& place, const std::string& name) {
    name.copy(recorded_name, longest_new_file_name);
    recorded_name[std::min(name.size(), longest_new_file_name)] = '\0';
    recorded_folder = place.state->folder;
}

void remove_recorded_file() { unlinkat(recorded_folder, recorded_name, 0); }
