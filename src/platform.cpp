// The few file operations that differ between Windows and POSIX hosts.
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <string>

#ifdef _WIN32
// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <shellapi.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Enough tries to step past leftovers of earlier runs with the same process id.
constexpr int temporary_attempts = 100;

#ifdef _WIN32
unsigned long process_id() { return GetCurrentProcessId(); }

int create_new(const char* name) {
    int fd = -1;
    // The C runtime ignores fopen's "x"; _O_EXCL is what makes the creation exclusive.
    if (_sopen_s(&fd, name, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _SH_DENYNO,
                 _S_IREAD | _S_IWRITE) != 0) {
        return -1;
    }
    return fd;
}

std::FILE* stream_of(int fd) { return _fdopen(fd, "wb"); }
void close_fd(int fd) { _close(fd); }

// argv holds the arguments in the ANSI code page, which cannot spell every file name; the
// wide command line can. Fills `out` with argument 1 and returns true if it has one.
bool wide_argument(std::wstring& out) {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words == nullptr) {
        return false;
    }
    const bool found = count == 2;
    if (found) {
        out = words[1];
    }
    LocalFree(words);
    return found;
}
#else
unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

int create_new(const char* name) {
    // 0666 less the umask: the index gets the same permissions as any new file.
    return open(name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
}

std::FILE* stream_of(int fd) { return fdopen(fd, "wb"); }
void close_fd(int fd) { close(fd); }
#endif

}  // namespace

#ifdef _WIN32
std::FILE* open_list(const char* argument) {
    std::wstring path;
    if (!wide_argument(path)) {
        return std::fopen(argument, "rb");
    }
    return _wfopen(path.c_str(), L"rb");
}

std::string shown_argument(const char* argument) {
    std::wstring path;
    if (!wide_argument(path)) {
        return argument;
    }
    // In the console's code page, so that the console shows the name as typed.
    UINT code_page = GetConsoleOutputCP();
    if (code_page == 0) {
        code_page = GetACP();
    }
    const int length = static_cast<int>(path.size());
    const int size =
        WideCharToMultiByte(code_page, 0, path.c_str(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return argument;
    }
    std::string shown(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(code_page, 0, path.c_str(), length, &shown[0], size, nullptr, nullptr);
    return shown;
}
#else
std::FILE* open_list(const char* argument) { return std::fopen(argument, "rb"); }

std::string shown_argument(const char* argument) { return argument; }
#endif

std::int64_t regular_file_size(std::FILE* file) {
#ifdef _WIN32
    struct _stati64 info;
    if (_fstati64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        return -1;
    }
#else
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
#endif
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

std::FILE* create_temporary(char* name, std::size_t name_size) {
    for (int attempt = 0; attempt < temporary_attempts; ++attempt) {
        std::snprintf(name, name_size, "map_index.%lu-%d.tmp", process_id(), attempt);
        const int fd = create_new(name);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return nullptr;
        }
        std::FILE* file = stream_of(fd);
        if (file == nullptr) {
            close_fd(fd);
            std::remove(name);
        }
        return file;
    }
    return nullptr;
}

bool replace_file(const char* from, const char* to) {
#ifdef _WIN32
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(from, to) == 0;
#endif
}
