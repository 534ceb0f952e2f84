// The map list's file and the echo on Windows: open, size, block, echo.
#include "list.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "windows/internal.h"

std::FILE* open_list(const char* argument, failure& failed) {
    std::wstring path;
    std::FILE* const file =
        wide_argument(path) ? _wfopen(path.c_str(), L"rb") : std::fopen(argument, "rb");
    if (file == nullptr) {
        failed = last_failure();
        // Refused as denied; named as what it is.
        const DWORD attributes =
            path.empty() ? GetFileAttributesA(argument) : GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            failed = {failure_kind::folder, 0};
        }
    }
    return file;
}

std::int64_t regular_file_size(std::FILE* file) {
    struct _stati64 info;
    if (_fstati64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        return -1;
    }
    return static_cast<std::int64_t>(info.st_size);
}

void ready_list_block(void* block, std::size_t size) {
    // Large pages need a privilege that users do not have. Under Wine a read into pages
    // never touched costs two page faults a page, after one write a page one: a third less
    // time for the read, the writes included. Windows takes the same faults either way.
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize > 0 ? system.dwPageSize : 4096;
    auto* const bytes = static_cast<unsigned char*>(block);
    for (std::size_t at = 0; at < size; at += page) {
        bytes[at] = 0;
    }
}

echo_line_end begin_echo() {
    std::fflush(stdout);
    // A console keeps text mode, whose pieces of a few KiB it takes on every version: before
    // Windows 8 a console write of more than about 64 KiB fails, and the echo with it. Its
    // speed is the console's anyway.
    DWORD mode = 0;
    // The C runtime hands its files' handles out as integers.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    auto* const out = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout)));
    if (GetConsoleMode(out, &mode) != 0) {
        return echo_line_end::lf;
    }
    if (_setmode(_fileno(stdout), _O_BINARY) == -1) {
        return echo_line_end::lf;
    }
    // The echo leaves in the writing pass's own large writes, which the stream's buffer would
    // split in two and copy in part. The C runtime's setvbuf flushes first; there is nothing
    // to flush.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return echo_line_end::cr_lf;
}

void end_echo() {
    std::fflush(stdout);
    std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{64} * 1024);
    (void)_setmode(_fileno(stdout), _O_TEXT);
}
