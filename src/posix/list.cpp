// The map list's file and the echo on POSIX hosts: open, size, block, echo.
#include "list.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "posix/internal.h"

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
        fd = open(path_of(handle).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    }
    close(handle);
    return fd;
#else
    (void)path;
    return -1;
#endif
}

}  // namespace

std::FILE* open_list(const char* argument, failure& failed) {
    // O_NONBLOCK: a FIFO or a device opens at once, and fails the regular-file check, instead
    // of waiting for a writer. For a regular file it changes one thing: under another
    // process's write lease the open fails with EWOULDBLOCK instead of waiting.
    int fd = open(argument, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EWOULDBLOCK) {
        fd = open_leased(argument);
    }
    if (fd < 0) {
        failed = last_failure();
        return nullptr;
    }
    // Opened, but never read: a folder gives the open's message on every system.
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        failed = {failure_kind::folder, 0};
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        failed = last_failure();
        close(fd);
    }
    return file;
}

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

echo_line_end begin_echo() { return echo_line_end::lf; }

void end_echo() {}
