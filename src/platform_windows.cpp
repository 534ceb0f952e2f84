// Process and file operations on Windows.
// windows.h first: the other Windows headers build on it.
#include <windows.h>
// aclapi.h after windows.h, which it builds on.
#include <aclapi.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform.h"

// Process.

namespace {

// The exit code of a console program that Ctrl+C ends.
constexpr UINT interrupted = 0xC000013AU;

// What the handler calls, set once before the handler is.
bool (*settle_run)() = nullptr;

// Held by the run while it records a pending file or renames it, and by the control handler
// from the moment it acts until the process ends: the handler runs on a thread of its own,
// while the run goes on, and must find the run where it can leave nothing behind.
SRWLOCK interrupts_lock = SRWLOCK_INIT;

// Set by the handler before it waits for the lock: a wait for another process's hold on a
// file (waiting_out_holders) ends at once, so that the lock comes free.
HANDLE interrupt_event = nullptr;

BOOL WINAPI settle_and_end(DWORD event) {
    switch (effect_of(static_cast<int>(event))) {
        case interrupt_effect::usual:
            return FALSE;
        case interrupt_effect::goes_on:
            return TRUE;
        case interrupt_effect::ends_run:
            break;
    }
    if (interrupt_event != nullptr) {
        SetEvent(interrupt_event);
    }
    // Never let go: whatever the stage, the run must not go on to make a file meanwhile.
    AcquireSRWLockExclusive(&interrupts_lock);
    // A file shared for deletion goes when the process ends, which is at once, so that the
    // run cannot go on to rename it.
    TerminateProcess(GetCurrentProcess(), settle_run() ? 0 : interrupted);
    return TRUE;
}

// The C runtime's own parse of the wide command line, the one a wide entry (wmain) gets: the
// same rules as argc's, on the wide line, so that no letter of a name is lost to the ANSI code
// page. Declared here, since no public header does; the C runtime has had it since its first
// versions.
struct startup_info {
    int new_mode;
};
extern "C" int __wgetmainargs(int* count, wchar_t*** words, wchar_t*** environment,
                              int expand_wildcards, startup_info* info);

// The wide words of the command line, the program's name first; false without them.
bool wide_words(int& count, wchar_t**& words) {
    wchar_t** environment = nullptr;
    startup_info info{0};
    count = 0;
    words = nullptr;
    return __wgetmainargs(&count, &words, &environment, 0, &info) == 0 && words != nullptr;
}

// Fills `out` with argument 1 of the wide command line and returns true if it has one.
bool wide_argument(std::wstring& out) {
    int count = 0;
    wchar_t** words = nullptr;
    if (!wide_words(count, words) || count != 2) {
        return false;
    }
    out = words[1];
    return true;
}

}  // namespace

interrupt_effect effect_of(int event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            return interrupt_effect::ends_run;
        case CTRL_LOGOFF_EVENT:
            // Sent to services and scheduled tasks when any user logs off, not only theirs:
            // another user's logoff must not end the run. A console program of the user
            // logging off is ended by the system itself.
            return interrupt_effect::goes_on;
        default:
            return interrupt_effect::usual;
    }
}

bool prepare_process(bool (*settle)()) {
    settle_run = settle;
    interrupt_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A missing standard handle needs nothing: the C runtime keeps descriptors 0 to 2 for
    // the standard streams whatever the handles are, so no file of the run can take them.
    SetConsoleCtrlHandler(settle_and_end, TRUE);
    // The C runtime gives a console or the null device no buffer at all, and printf then
    // writes a character at a time (Wine's does).
    std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{64} * 1024);
    return true;
}

int argument_count(int argc) {
    int count = 0;
    wchar_t** words = nullptr;
    return wide_words(count, words) ? count : argc;
}

unsigned long process_id() { return GetCurrentProcessId(); }

held_interrupts hold_interrupts() {
    AcquireSRWLockExclusive(&interrupts_lock);
    return {0};
}

void release_interrupts(held_interrupts held) {
    (void)held;
    ReleaseSRWLockExclusive(&interrupts_lock);
    // An interrupt came meanwhile: its handler, waiting for the lock, ends the process now.
    // The run must not go on to end it first with a failure of its own (a wait cut short).
    if (interrupt_event != nullptr && WaitForSingleObject(interrupt_event, 0) == WAIT_OBJECT_0) {
        Sleep(INFINITE);
    }
}

// List.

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
    // A letter the code page lacks shows as '?', never as a look-alike that names another
    // file; UTF-8 and a few code pages refuse the flag (and have no look-alikes to give).
    const bool takes_flag = code_page != CP_UTF8 && code_page != CP_UTF7 && code_page != 42 &&
                            code_page != 52936 && code_page != 54936 &&
                            !(code_page >= 50220 && code_page <= 50229) &&
                            !(code_page >= 57002 && code_page <= 57011);
    const DWORD flags = takes_flag ? WC_NO_BEST_FIT_CHARS : 0;
    const int length = static_cast<int>(path.size());
    const int size =
        WideCharToMultiByte(code_page, flags, path.c_str(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return argument;
    }
    std::string shown(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(code_page, flags, path.c_str(), length, &shown[0], size, nullptr, nullptr);
    return shown;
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

bool begin_echo() {
    std::fflush(stdout);
    // A console keeps text mode, whose pieces of a few KiB it takes on every version: before
    // Windows 8 a console write of more than about 64 KiB fails, and the echo with it. Its
    // speed is the console's anyway.
    DWORD mode = 0;
    if (GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))), &mode) != 0) {
        return false;
    }
    if (_setmode(_fileno(stdout), _O_BINARY) == -1) {
        return false;
    }
    // The echo leaves in the writing pass's own large writes, which the stream's buffer would
    // split in two and copy in part. The C runtime's setvbuf flushes first; there is nothing
    // to flush.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return true;
}

void end_echo() {
    std::fflush(stdout);
    std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{64} * 1024);
    (void)_setmode(_fileno(stdout), _O_TEXT);
}

// Index.

std::wstring long_path_form(const std::wstring& full) {
    if (full.rfind(L"\\\\?\\", 0) == 0) {
        return full;
    }
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

unsigned long access_list_information(unsigned short control) {
    // An access list of its own stays its own; one inherited from the folder stays so.
    return DACL_SECURITY_INFORMATION |
           ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                               : UNPROTECTED_DACL_SECURITY_INFORMATION);
}

namespace {

// The longest a rename, a delete or an open waits out another process that holds a file (a
// scanner, an indexer, a reader of map_index), in sleeps that double from 1 ms: 2047 ms.
constexpr DWORD longest_wait_ms = 2048;

// The index's names as wide strings and back, in UTF-8: the tool's own names are ASCII, and
// a link's target may have any name.
std::wstring wide(const std::string& name) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, &text[0], size);
    }
    text.resize(text.size() - 1);
    return text;
}

std::string utf8(const std::wstring& name) {
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, &text[0], size, nullptr, nullptr);
    }
    text.resize(text.size() - 1);
    return text;
}

// The full path of `name` in its \\?\ form, which no MAX_PATH limit applies to: a deep
// working folder takes any name the file system does.
std::wstring full_path(const std::string& name) {
    const std::wstring relative = wide(name);
    if (relative.rfind(L"\\\\?\\", 0) == 0) {
        return relative;
    }
    const DWORD size = GetFullPathNameW(relative.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return relative;
    }
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(relative.c_str(), size, &full[0], nullptr);
    full.resize(length);
    return long_path_form(full);
}

// Runs `step` until it succeeds, or fails for another reason than a file that another process
// holds, or the wait is over: about two seconds in all, in sleeps that double from 1 ms, cut
// short by an interrupt.
template <typename Step>
bool waiting_out_holders(Step step) {
    for (DWORD slept = 0, sleep = 1;; slept += sleep, sleep *= 2) {
        if (step()) {
            return true;
        }
        const DWORD error = GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED &&
             error != ERROR_LOCK_VIOLATION) ||
            slept + sleep > longest_wait_ms ||
            (interrupt_event != nullptr &&
             WaitForSingleObject(interrupt_event, sleep) == WAIT_OBJECT_0)) {
            SetLastError(error);
            return false;
        }
        if (interrupt_event == nullptr) {
            Sleep(sleep);
        }
    }
}

bool delete_waiting(const std::string& name) {
    const std::wstring path = full_path(name);
    return waiting_out_holders([&path] { return DeleteFileW(path.c_str()) != 0; });
}

}  // namespace

bool find_index_place(index_place& place, index_facts& facts) {
    place.folder = -1;
    place.name = "map_index";
    // A Windows folder is this user's to rename in, or the create says no; no other user's
    // plant is written into, since no way here writes into what the run did not judge.
    facts = index_facts{};
    facts.ours = true;
    facts.keepable = true;
    facts.folder_renames = true;
    const std::wstring path = full_path(place.name);
    // The facts through a handle for attributes only, which shares everything: no holder of
    // the file can hide them. It follows a link, as the original's open did.
    const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Nothing there: a new index; a link that leads nowhere is refused, never replaced.
        facts.kind = target_kind::none;
        return GetLastError() == ERROR_FILE_NOT_FOUND &&
               GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // A link named map_index stays, and the file it leads to gets the new index, as on POSIX:
    // the final target, from the handle opened through the link (whatever kind of link it
    // is: where the two paths differ, the file was reached through one).
    std::wstring final_path(32768, L'\0');
    const DWORD length =
        GetFinalPathNameByHandleW(handle, &final_path[0], static_cast<DWORD>(final_path.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    const bool read =
        GetFileInformationByHandle(handle, &info) != 0 && length != 0 && length < final_path.size();
    CloseHandle(handle);
    if (!read) {
        return false;
    }
    final_path.resize(length);
    if (CompareStringOrdinal(final_path.c_str(), -1, path.c_str(), -1, TRUE) != CSTR_EQUAL) {
        place.name = utf8(final_path);
    }
    facts.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? target_kind::other
                                                                         : target_kind::regular;
    // Other hard links keep the old bytes after a rename: written in place instead.
    facts.other_links = info.nNumberOfLinks > 1;
    // Write access judged apart, as the original's open for writing would judge it: the
    // read-only attribute (which an administrator's open could pass) and the access list. A
    // holder that shares no writing is no refusal: the way chosen waits for it.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
        const HANDLE writer =
            CreateFileW(full_path(place.name).c_str(), FILE_WRITE_DATA,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        facts.writable =
            writer != INVALID_HANDLE_VALUE || GetLastError() == ERROR_SHARING_VIOLATION;
        if (writer != INVALID_HANDLE_VALUE) {
            CloseHandle(writer);
        }
    }
    return true;
}

void release_index_place(index_place& place) { place.folder = -1; }

namespace {

// The stream over `handle`, open for binary writing, unbuffered: the writing pass gathers its
// output in large buffers, each of which goes straight to the system, and a write that falls
// short marks the stream as failed. Null, with the handle closed, on failure.
std::FILE* stream_of(HANDLE handle) {
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_BINARY);
    std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (file == nullptr) {
        if (fd < 0) {
            CloseHandle(handle);
        } else {
            _close(fd);
        }
        return nullptr;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// How a failed call that gives the new file the old one's metadata is taken: `cannot_keep`
// where this user may not give it (the old index is then written in place), `other` for
// every other failure, which fails the run.
create_failure metadata_failure(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_PRIVILEGE_NOT_HELD ||
                   error == ERROR_INVALID_OWNER
               ? create_failure::cannot_keep
               : create_failure::other;
}

// The access-list calls of the security library, which costs a process's start where it is
// imported: loaded only when an old index is there to copy an access list from, by its full
// path in the system folder (never from the working folder).
struct security_calls {
    decltype(&GetSecurityInfo) get_info;
    decltype(&SetSecurityInfo) set_info;
    decltype(&GetSecurityDescriptorControl) get_control;
};

template <typename Call>
Call call_in(HMODULE library, const char* name) {
    // Through the one function type that casts to any other without a warning.
    using any_call = void (*)();
    return reinterpret_cast<Call>(reinterpret_cast<any_call>(GetProcAddress(library, name)));
}

bool load_security_calls(security_calls& calls) {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    const HMODULE library =
        LoadLibraryW((std::wstring(folder, length) + L"\\advapi32.dll").c_str());
    if (library == nullptr) {
        return false;
    }
    calls.get_info = call_in<decltype(calls.get_info)>(library, "GetSecurityInfo");
    calls.set_info = call_in<decltype(calls.set_info)>(library, "SetSecurityInfo");
    calls.get_control =
        call_in<decltype(calls.get_control)>(library, "GetSecurityDescriptorControl");
    return calls.get_info != nullptr && calls.set_info != nullptr && calls.get_control != nullptr;
}

// The calls of the system's lowest library, which every process has loaded, that read a
// file's access list without the security library. Declared here, since no public header
// does.
extern "C" {
LONG NTAPI NtQuerySecurityObject(HANDLE object, SECURITY_INFORMATION which,
                                 PSECURITY_DESCRIPTOR descriptor, ULONG size, PULONG needed);
LONG NTAPI RtlGetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PBOOLEAN present,
                                        PACL* list, PBOOLEAN defaulted);
LONG NTAPI RtlGetControlSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                           PSECURITY_DESCRIPTOR_CONTROL control, PULONG revision);
}

// Whether the files `old` and `made` have the same access list, protected or inherited alike:
// then the new file has it already, as a file made in the same folder mostly does. False
// where either cannot be read.
bool same_access_list(HANDLE old, HANDLE made) {
    constexpr ULONG room = 8192;
    alignas(8) unsigned char descriptors[2][room];
    PACL lists[2] = {};
    SECURITY_DESCRIPTOR_CONTROL controls[2] = {};
    const HANDLE files[2] = {old, made};
    for (int i = 0; i < 2; ++i) {
        ULONG needed = 0;
        BOOLEAN present = FALSE;
        BOOLEAN defaulted = FALSE;
        ULONG revision = 0;
        if (NtQuerySecurityObject(files[i], DACL_SECURITY_INFORMATION, descriptors[i], room,
                                  &needed) != 0 ||
            RtlGetDaclSecurityDescriptor(descriptors[i], &present, &lists[i], &defaulted) != 0 ||
            RtlGetControlSecurityDescriptor(descriptors[i], &controls[i], &revision) != 0 ||
            present == FALSE || lists[i] == nullptr) {
            return false;
        }
    }
    const SECURITY_DESCRIPTOR_CONTROL kept = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
    return (controls[0] & kept) == (controls[1] & kept) && lists[0]->AclSize == lists[1]->AclSize &&
           std::memcmp(lists[0], lists[1], lists[0]->AclSize) == 0;
}

// Gives the new file what the old index has: its attributes (hidden, system, archive...) and
// its access list. Nothing when there is no old file.
create_failure give_old_metadata(const std::string& target, HANDLE made) {
    const std::wstring path = full_path(target);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return attributes != INVALID_FILE_ATTRIBUTES || GetLastError() == ERROR_FILE_NOT_FOUND
                   ? create_failure::none
                   : create_failure::other;
    }
    const HANDLE old = CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    if (old == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? create_failure::none
                                                      : metadata_failure(GetLastError());
    }
    create_failure failure = create_failure::none;
    FILE_BASIC_INFO basic{};
    FILE_BASIC_INFO made_basic{};
    // Only where they differ from what the new file has (the archive attribute, mostly).
    if (GetFileInformationByHandleEx(old, FileBasicInfo, &basic, sizeof basic) != 0 &&
        (GetFileInformationByHandleEx(made, FileBasicInfo, &made_basic, sizeof made_basic) == 0 ||
         made_basic.FileAttributes !=
             (basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))) {
        FILE_BASIC_INFO given_info{};  // times left as they are
        given_info.FileAttributes =
            basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (SetFileInformationByHandle(made, FileBasicInfo, &given_info, sizeof given_info) == 0) {
            failure = metadata_failure(GetLastError());
        }
    }
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    if (failure == create_failure::none && same_access_list(old, made)) {
        CloseHandle(old);
        return failure;
    }
    security_calls calls{};
    if (failure == create_failure::none && !load_security_calls(calls)) {
        failure = create_failure::other;
    }
    const DWORD got = failure != create_failure::none
                          ? ERROR_SUCCESS
                          : calls.get_info(old, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, &list, nullptr, &security);
    if (failure == create_failure::none && got != ERROR_SUCCESS) {
        failure = metadata_failure(got);
    } else if (failure == create_failure::none) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        calls.get_control(security, &control, &revision);
        const DWORD set = calls.set_info(made, SE_FILE_OBJECT, access_list_information(control),
                                         nullptr, nullptr, list, nullptr);
        if (set != ERROR_SUCCESS) {
            failure = metadata_failure(set);
        }
        LocalFree(security);
    }
    CloseHandle(old);
    return failure;
}

}  // namespace

std::FILE* create_new_file(const index_place& place, const std::string& name, create_failure& why) {
    // CREATE_NEW makes the creation exclusive. DELETE access keeps out every opener that does
    // not share deletion (as scanners open), and finds out before anything is written that
    // the folder lets this user rename and remove the file; sharing deletion lets an interrupt
    // remove it while it is open.
    const HANDLE handle = CreateFileW(full_path(name).c_str(), GENERIC_WRITE | DELETE | WRITE_DAC,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        why = GetLastError() == ERROR_FILE_EXISTS ? create_failure::exists : create_failure::other;
        return nullptr;
    }
    why = give_old_metadata(place.name, handle);
    if (why != create_failure::none) {
        CloseHandle(handle);
        delete_waiting(name);
        return nullptr;
    }
    std::FILE* file = stream_of(handle);
    if (file == nullptr) {
        delete_waiting(name);
        why = create_failure::other;
        return nullptr;
    }
    why = create_failure::none;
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
    // Sharing no writing: another run writing the same file in place waits its turn, as does
    // this one for any holder that shares no writing (a reader of map_index, for a moment).
    const std::wstring path = full_path(place.name);
    HANDLE handle = INVALID_HANDLE_VALUE;
    const bool opened = waiting_out_holders([&path, &handle] {
        handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
        return handle != INVALID_HANDLE_VALUE;
    });
    return opened ? stream_of(handle) : nullptr;
}

bool close_in_place(std::FILE* file) {
    const int fd = _fileno(file);
    const bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
    const __int64 end = written ? _telli64(fd) : -1;
    const bool synced = end >= 0 && _chsize_s(fd, end) == 0 && _commit(fd) == 0;
    const bool closed = std::fclose(file) == 0;
    return synced && closed;
}

bool close_stream(std::FILE* file) { return std::fclose(file) == 0; }

bool rename_over(const index_place& place, const std::string& from) {
    // Waits out a scanner on the new file, or a reader of the old index, for a moment.
    const std::wstring source = full_path(from);
    const std::wstring target = full_path(place.name);
    return waiting_out_holders([&source, &target] {
        return MoveFileExW(source.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
}

void flush_folder(const index_place& place) {
    // A folder cannot be flushed on its own here: the file system's journal keeps the rename.
    (void)place;
}

void remove_file(const index_place& place, const std::string& name) {
    (void)place;
    delete_waiting(name);
}

void remove_file_now(int folder, const char* name) {
    (void)folder;
    DeleteFileW(full_path(name).c_str());
}
