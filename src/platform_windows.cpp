// Process and file operations on Windows.
// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "pending_file.h"
#include "platform.h"

namespace {

// The exit code of a console program that Ctrl+C ends.
constexpr UINT interrupted = 0xC000013AU;

// Held by the run while it records a pending file or renames it, and by the control handler
// while it acts on one: the handler runs on a thread of its own, while the run goes on.
SRWLOCK interrupts_lock = SRWLOCK_INIT;

BOOL WINAPI remove_and_end(DWORD event) {
    if (!interrupt_ends_the_run(static_cast<int>(event))) {
        return FALSE;  // the usual handling
    }
    // Never let go once the process is to end: the run must not go on meanwhile.
    AcquireSRWLockExclusive(&interrupts_lock);
    switch (pending_stage_now()) {
        case pending_stage::none:
            ReleaseSRWLockExclusive(&interrupts_lock);
            return FALSE;
        case pending_stage::placed:
            // The new index is in place: the run is done, whatever comes now.
            TerminateProcess(GetCurrentProcess(), 0);
            return TRUE;
        case pending_stage::written:
            break;
    }
    // The file was opened for sharing its deletion: it goes when the process ends, which
    // is at once, so that the run cannot go on to rename it.
    remove_pending_now();
    TerminateProcess(GetCurrentProcess(), interrupted);
    return TRUE;
}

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

}  // namespace

bool interrupt_ends_the_run(int event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT;
}

bool prepare_process() {
    // A missing standard handle needs nothing: the C runtime keeps descriptors 0 to 2 for
    // the standard streams whatever the handles are, so no file of the run can take them.
    SetConsoleCtrlHandler(remove_and_end, TRUE);
    // The C runtime gives a console or the null device no buffer at all, which costs the
    // echo a write a byte.
    std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{64} * 1024);
    return true;
}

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

std::int64_t regular_file_size(std::FILE* file) {
    struct _stati64 info;
    if (_fstati64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        return -1;
    }
    return static_cast<std::int64_t>(info.st_size);
}

void advise_huge_pages(void* block, std::size_t size) {
    // Large pages need a privilege that users do not have.
    (void)block;
    (void)size;
}

bool begin_echo() {
    std::fflush(stdout);
    return _setmode(_fileno(stdout), _O_BINARY) != -1;
}

void end_echo() {
    std::fflush(stdout);
    (void)_setmode(_fileno(stdout), _O_TEXT);
}

bool find_index_place(index_place& place) {
    place.folder = -1;
    place.name = "map_index";
    place.way = index_way::replace;
    // The rename would replace a read-only file, which an open for writing refuses.
    const DWORD attributes = GetFileAttributesA(place.name.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
           (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

void release_index_place(index_place& place) { place.folder = -1; }

unsigned long process_id() { return GetCurrentProcessId(); }

void hold_interrupts() { AcquireSRWLockExclusive(&interrupts_lock); }

void release_interrupts() { ReleaseSRWLockExclusive(&interrupts_lock); }

std::FILE* create_new_file(const index_place& place, const std::string& name, create_failure& why) {
    (void)place;
    // CREATE_NEW makes the creation exclusive; sharing deletion lets an interrupt remove the
    // file while it is open.
    const HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        why = GetLastError() == ERROR_FILE_EXISTS ? create_failure::exists : create_failure::other;
        return nullptr;
    }
    why = create_failure::none;
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_BINARY);
    std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (file == nullptr) {
        if (fd < 0) {
            CloseHandle(handle);
        } else {
            _close(fd);
        }
        DeleteFileA(name.c_str());
        why = create_failure::other;
        return nullptr;
    }
    // The writing pass gathers its output in large buffers: unbuffered, each of them goes
    // straight to the system, and a write that falls short marks the stream as failed.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

bool close_durably(std::FILE* file) {
    // _commit is FlushFileBuffers on the file's handle.
    const bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
    const bool synced = written && _commit(_fileno(file)) == 0;
    const bool closed = std::fclose(file) == 0;
    return synced && closed;
}

std::FILE* open_existing(const index_place& place) {
    // Windows replaces map_index whatever it is: no other way is chosen.
    (void)place;
    return nullptr;
}

bool close_in_place(std::FILE* file) { return std::fclose(file) == 0; }

bool close_stream(std::FILE* file) { return std::fclose(file) == 0; }

bool rename_over(const index_place& place, const std::string& from) {
    return MoveFileExA(from.c_str(), place.name.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void flush_folder(const index_place& place) {
    // A folder cannot be flushed on its own here: the file system's journal keeps the rename.
    (void)place;
}

void remove_file(const index_place& place, const std::string& name) {
    (void)place;
    DeleteFileA(name.c_str());
}

void remove_file_now(int folder, const char* name) {
    (void)folder;
    DeleteFileA(name);
}
