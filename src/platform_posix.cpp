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

#include "pending_file.h"
#include "platform.h"

namespace {

// Links followed from map_index before the chain counts as a loop, as the kernel counts.
constexpr int link_hops = 40;

// Whether the default action of `signal_number` ends the process, and a handler can take it
// first: all but the signals that cannot be caught and those that are ignored or stop.
bool ends_the_process(int signal_number) {
    switch (signal_number) {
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

extern "C" void remove_and_end(int signal_number) {
    switch (pending_stage_now()) {
        case pending_stage::placed:
            // The new index is in place: the run is done, whatever comes now.
            _exit(0);
        case pending_stage::written:
            unlink(pending_name_now());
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

// The signals that remove_and_end handles: those the caller neither ignored nor blocked.
sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        struct sigaction now {};
        if (sigaction(signal_number, nullptr, &now) == 0 && now.sa_handler == remove_and_end) {
            sigaddset(&set, signal_number);
        }
    }
    return set;
}

// The folder part of `path`, with its slash: "" for a name in the current directory.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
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
        if (ends_the_process(signal_number) && sigismember(&blocked, signal_number) == 0 &&
            sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            sigaction(signal_number, &action, nullptr);
        }
    }
    return true;
}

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

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

void hold_interrupts() {
    const sigset_t set = handled_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void release_interrupts() {
    const sigset_t set = handled_signals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

std::FILE* create_new_file(const std::string& name, bool& exists) {
    // 0666 less the umask: the index gets the same permissions as any new file.
    const int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    exists = fd < 0 && errno == EEXIST;
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = writeback_stream(fd);
    if (file == nullptr) {
        close(fd);
        unlink(name.c_str());
        return nullptr;
    }
    // The writing pass gathers its output in large buffers: unbuffered, each of them goes
    // straight to write(2). The stream writes on after a short write and marks every failed
    // one as an error, which fwrite's count and ferror report.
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

bool rename_over(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

void flush_folder_of(const std::string& path) {
    // The rename lives in the folder: flushed, it survives a power loss.
    const std::string folder = folder_of(path);
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
}

void remove_file(const std::string& name) { unlink(name.c_str()); }
