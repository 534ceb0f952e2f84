// Process and file operations on POSIX hosts.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <new>
#include <string>

#include "platform.h"

namespace {

// Enough tries to step past leftovers of earlier runs with the same process id.
constexpr int temporary_attempts = 100;

// Links followed from map_index before the chain counts as a loop, as the kernel counts.
constexpr int link_hops = 40;

constexpr int interrupts[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary file that an interrupt removes. The one piece of process-wide state: a signal
// handler can reach nothing else. The name is written only while the interrupts are blocked.
char pending_name[PATH_MAX];
volatile std::sig_atomic_t pending = 0;

extern "C" void remove_and_end(int signal_number) {
    if (pending != 0) {
        unlink(pending_name);
    }
    // Ends the process as the signal would have, once this handler returns.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : interrupts) {
        sigaddset(&set, signal_number);
    }
    return set;
}

// The folder part of `path`, with its slash: "" for a name in the current directory.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

#if defined(__linux__)
// The temporary file's stream: each write goes straight to the file, and every few MiB the
// system is asked to start writing them to the disk, so that the flush before the rename
// finds little left to wait for.
constexpr off_t writeback_step = off_t{8} << 20;

struct writeback {
    int fd;
    off_t written;
    off_t started;  // bytes the disk writes were started for
};

extern "C" ssize_t writeback_write(void* cookie, const char* data, std::size_t size) {
    auto& file = *static_cast<writeback*>(cookie);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = write(file.fd, data + done, size - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return done > 0 ? static_cast<ssize_t>(done) : -1;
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
    // The echo is a courtesy: a reader that went away must not cost the index.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    action.sa_mask = interrupt_set();
    for (const int signal_number : interrupts) {
        struct sigaction old {};
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            sigaction(signal_number, &action, nullptr);
        }
    }
    return true;
}

std::FILE* open_list(const char* argument) {
    // Reads of a regular file never block, so O_NONBLOCK changes nothing for a list; a FIFO
    // or a device opens at once and fails the regular-file check.
    const int fd = open(argument, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

void advise_huge_pages(void* block, std::size_t size) {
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

bool index_target(std::string& target) {
    target = "map_index";
    for (int hop = 0; hop < link_hops; ++hop) {
        struct stat info {};
        if (lstat(target.c_str(), &info) != 0) {
            // Nothing there yet: a new index, or the missing file a link leads to.
            return errno == ENOENT;
        }
        if (!S_ISLNK(info.st_mode)) {
            // The rename would replace a file that an open for writing refuses.
            return faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0;
        }
        // Another user's link may lead anywhere that user chose: never written through.
        if (info.st_uid != geteuid()) {
            return false;
        }
        char link[PATH_MAX];
        const ssize_t length = readlink(target.c_str(), link, sizeof link);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) {
            return false;
        }
        const std::string leads_to(link, static_cast<std::size_t>(length));
        // A relative link is relative to the folder it lies in.
        target = leads_to[0] == '/' ? std::string() : folder_of(target);
        target += leads_to;
    }
    return false;
}

std::FILE* create_temporary(const std::string& target, std::string& name) {
    // Blocked until the name is recorded: an interrupt in between would leave the file, and
    // one before must not remove somebody else's file of that name.
    const sigset_t blocked = interrupt_set();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &blocked, &old);
    std::FILE* file = nullptr;
    for (int attempt = 0; attempt < temporary_attempts; ++attempt) {
        name = target + "." + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".tmp";
        if (name.size() >= sizeof pending_name) {
            break;
        }
        // 0666 less the umask: the index gets the same permissions as any new file.
        const int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            break;
        }
        file = writeback_stream(fd);
        if (file == nullptr) {
            close(fd);
            unlink(name.c_str());
            break;
        }
        name.copy(pending_name, name.size());
        pending_name[name.size()] = '\0';
        pending = 1;
        break;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return file;
}

bool close_durably(std::FILE* file) {
#if defined(__linux__)
    // The temporary file's stream flushes to the disk as it closes (writeback_close).
    return std::fclose(file) == 0;
#else
    const bool synced = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    const bool closed = std::fclose(file) == 0;
    return synced && closed;
#endif
}

bool replace_file(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    pending = 0;
    // The rename lives in the folder: flushed, it survives a power loss. The new index is in
    // place for every reader either way, so a folder that cannot be flushed fails nothing.
    const std::string folder = folder_of(to);
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return true;
}

void remove_temporary(std::FILE* file, const std::string& name) {
    if (file != nullptr) {
        std::fclose(file);
    }
    unlink(name.c_str());
    pending = 0;
}
