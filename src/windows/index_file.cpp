// The new index's file on Windows: created with the old one's metadata, opened, closed,
// renamed, removed; each step waits out another process that holds the file for a moment.
#include "index_target.h"

// windows.h (through internal.h) first: the other Windows headers build on it.
#include "windows/internal.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "run_process.h"
#include "waiting.h"
#include "windows/place_state.h"

unsigned long givable_attributes(unsigned long attributes) {
    // Read-only aside: the new file must stay writable until it is in place.
    return attributes &
           (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY);
}

namespace {

// Runs `step` (true where it worked) until it works, or fails for another reason than a file
// that another process holds, or the wait is over: the failure of its last try, made there.
template <typename Step>
failure waiting_out_holders(Step step) {
    return waiting_out([&step](failure& failed) {
        if (step()) {
            return try_result::done;
        }
        const DWORD error = GetLastError();
        failed = system_failure(error);
        return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                       error == ERROR_LOCK_VIOLATION
                   ? try_result::held
                   : try_result::failed;
    });
}

// Marks the file open as `handle` to be deleted as its last handle closes, or takes the mark
// off: a process ended from outside then leaves no file. False where the file system does not
// take it (some network drives).
bool mark_deleted(HANDLE handle, bool deleted) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// Renames the file open as `handle`, with DELETE access, to the full path `target`, replacing
// what is there.
bool rename_by_handle(HANDLE handle, const std::wstring& target) {
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    // The structure holds the name's first character and room for the rest, and its end.
    std::string room(sizeof(FILE_RENAME_INFO) + name_bytes, '\0');
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(room.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(rename->FileName, target.c_str(), name_bytes);
    return SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                      static_cast<DWORD>(room.size())) != 0;
}

void delete_waiting(const std::string& name) {
    const std::wstring path = full_path(name);
    (void)waiting_out_holders([&path] { return DeleteFileW(path.c_str()) != 0; });
}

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
// every other failure, which fails the run; `failed` says what the call said, `error`.
create_failure metadata_failure(DWORD error, failure& failed) {
    failed = system_failure(error);
    return error == ERROR_ACCESS_DENIED || error == ERROR_PRIVILEGE_NOT_HELD ||
                   error == ERROR_INVALID_OWNER
               ? create_failure::cannot_keep
               : create_failure::other;
}

// The access list of the security descriptor `descriptor` and its control bits; false where
// they cannot be read. `list` is null where the descriptor has no list.
bool access_list_of(PSECURITY_DESCRIPTOR descriptor, PACL& list,
                    SECURITY_DESCRIPTOR_CONTROL& control) {
    BOOLEAN present = FALSE;
    BOOLEAN defaulted = FALSE;
    ULONG revision = 0;
    list = nullptr;
    if (RtlGetDaclSecurityDescriptor(descriptor, &present, &list, &defaulted) != 0 ||
        RtlGetControlSecurityDescriptor(descriptor, &control, &revision) != 0) {
        return false;
    }
    if (present == FALSE) {
        list = nullptr;
    }
    return true;
}

// Whether the new file `made` has the old file's access list `old_list` already, protected or
// inherited alike, as a file made in the same folder mostly does. False where either cannot
// be read.
bool has_access_list(HANDLE made, PACL old_list, SECURITY_DESCRIPTOR_CONTROL old_control) {
    constexpr ULONG room = 8192;
    alignas(8) unsigned char descriptor[room];
    ULONG needed = 0;
    PACL list = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    if (old_list == nullptr ||
        NtQuerySecurityObject(made, DACL_SECURITY_INFORMATION, descriptor, room, &needed) != 0 ||
        !access_list_of(descriptor, list, control) || list == nullptr) {
        return false;
    }
    const SECURITY_DESCRIPTOR_CONTROL kept = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
    return (old_control & kept) == (control & kept) && old_list->AclSize == list->AclSize &&
           std::memcmp(old_list, list, old_list->AclSize) == 0;
}

// Gives the new file `made` the old index's owner where it has another: through a handle that
// may change the owner, which this user has only for a file it may take (a privilege, as an
// administrator's backup right); `cannot_keep` where it may not, so that the old index is
// written in place and keeps its owner.
create_failure give_old_owner(const old_file& old, HANDLE made, failure& failed) {
    PSID old_owner = nullptr;
    BOOLEAN defaulted = FALSE;
    if (RtlGetOwnerSecurityDescriptor(old.security.get(), &old_owner, &defaulted) != 0) {
        failed = {failure_kind::metadata_unread, 0};
        return create_failure::other;
    }
    if (old_owner == nullptr) {
        return create_failure::none;
    }
    // Whether the new file's owner, as the system gives it, is the old one's.
    const auto same_owner = [made, old_owner] {
        constexpr ULONG room = 1024;
        alignas(8) unsigned char descriptor[room];
        ULONG needed = 0;
        PSID made_owner = nullptr;
        BOOLEAN made_defaulted = FALSE;
        return NtQuerySecurityObject(made, OWNER_SECURITY_INFORMATION, descriptor, room, &needed) ==
                   0 &&
               RtlGetOwnerSecurityDescriptor(descriptor, &made_owner, &made_defaulted) == 0 &&
               made_owner != nullptr && RtlEqualSid(old_owner, made_owner) != FALSE;
    };
    if (same_owner()) {
        return create_failure::none;
    }
    const HANDLE owner_handle =
        ReOpenFile(made, WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (owner_handle == INVALID_HANDLE_VALUE) {
        return metadata_failure(GetLastError(), failed);
    }
    const LONG status =
        NtSetSecurityObject(owner_handle, OWNER_SECURITY_INFORMATION, old.security.get());
    CloseHandle(owner_handle);
    if (status != 0) {
        return metadata_failure(RtlNtStatusToDosError(status), failed);
    }
    // Taken, but not kept (Wine keeps its files' owners as they are): no new file can have it.
    return same_owner() ? create_failure::none : create_failure::cannot_keep;
}

// Gives the new file `made` what the old index has, as find_index_place read it: its
// attributes (hidden, system, archive...) and its access list. Nothing when there is no old
// file. On failure `failed` says why.
create_failure give_old_metadata(const index_place& place, HANDLE made, failure& failed) {
    const old_file& old = place.state->old;
    if (!old.exists) {
        return create_failure::none;
    }
    if (!old.security) {
        return metadata_failure(old.security_error, failed);
    }
    // Only where they differ from what the new file has (the archive attribute, mostly).
    const DWORD attributes = givable_attributes(old.attributes);
    FILE_BASIC_INFO made_basic{};
    if (GetFileInformationByHandleEx(made, FileBasicInfo, &made_basic, sizeof made_basic) == 0 ||
        givable_attributes(made_basic.FileAttributes) != attributes) {
        FILE_BASIC_INFO given_info{};  // times left as they are; no attributes is "normal"
        given_info.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
        if (SetFileInformationByHandle(made, FileBasicInfo, &given_info, sizeof given_info) == 0) {
            return metadata_failure(GetLastError(), failed);
        }
    }
    const create_failure owner = give_old_owner(old, made, failed);
    if (owner != create_failure::none) {
        return owner;
    }
    PACL list = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    if (!access_list_of(old.security.get(), list, control)) {
        failed = {failure_kind::metadata_unread, 0};
        return create_failure::other;
    }
    if (has_access_list(made, list, control)) {
        return create_failure::none;
    }
    // The old descriptor as it was read, its list and the list's control bits (protected or
    // not, inherited or not) alike, and no more: the folder's inheritable entries are not
    // merged in anew, as the security library's call would merge them into a list that is
    // not protected.
    const LONG status = NtSetSecurityObject(made, DACL_SECURITY_INFORMATION, old.security.get());
    return status == 0 ? create_failure::none
                       : metadata_failure(RtlNtStatusToDosError(status), failed);
}

}  // namespace

new_file create_new_file(index_place& place, const std::string& name, create_failure& why,
                         failure& failed) {
    new_file made{nullptr, false};
    // CREATE_NEW makes the creation exclusive. DELETE access keeps out every opener that does
    // not share deletion (as scanners open), and finds out before anything is written that
    // the folder lets this user rename and remove the file; sharing deletion lets an interrupt
    // remove it while it is open.
    const HANDLE handle = CreateFileW(full_path(name).c_str(), GENERIC_WRITE | DELETE | WRITE_DAC,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Denied: the folder refuses this user a new name, or the right to remove one.
        const DWORD error = GetLastError();
        failed = system_failure(error);
        why = error == ERROR_FILE_EXISTS     ? create_failure::exists
              : error == ERROR_ACCESS_DENIED ? create_failure::name_refused
                                             : create_failure::other;
        return made;
    }
    place.state->marked = mark_deleted(handle, true);
    why = give_old_metadata(place, handle, failed);
    if (why != create_failure::none) {
        CloseHandle(handle);
        delete_waiting(name);
        return new_file{nullptr, false};
    }
    made.stream = stream_of(handle);
    if (made.stream == nullptr) {
        failed = last_failure();
        delete_waiting(name);
        why = create_failure::other;
        return new_file{nullptr, false};
    }
    return made;
}

failure flush_new_file(const index_place& place, const new_file& file) {
    (void)place;
    if (std::fflush(file.stream) != 0 || std::ferror(file.stream) != 0) {
        return write_failure();
    }
    // FlushFileBuffers on the file's own handle, as _commit would, with its error as it gave it.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    auto* const handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file.stream)));
    if (FlushFileBuffers(handle) == 0) {
        return last_failure();
    }
    return {failure_kind::none, 0};
}

std::FILE* open_target(const index_place& place, failure& failed) {
    // Sharing no writing: another run writing the same file in place waits its turn, as does
    // this one for any holder that shares no writing (a reader of map_index, for a moment).
    const std::wstring path = full_path(place.name);
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Held, as the rename's wait is: an interrupt cuts the wait short, and its handler, not a
    // failure of the run's own, ends the process as the interrupts come free.
    const held_interrupts held = hold_interrupts();
    failed = waiting_out_holders([&path, &handle] {
        handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
        return handle != INVALID_HANDLE_VALUE;
    });
    release_interrupts(held);
    if (failed.kind != failure_kind::none) {
        return nullptr;
    }
    std::FILE* const stream = stream_of(handle);
    if (stream == nullptr) {
        failed = last_failure();
    }
    return stream;
}

failure close_index_file(std::FILE* file, index_way way) {
    const int fd = _fileno(file);
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    auto* const handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    failure failed{failure_kind::none, 0};
    if (std::fflush(file) != 0 || std::ferror(file) != 0) {
        failed = write_failure();
    } else if (way == index_way::in_place || way == index_way::create_in_place) {
        // The file ends where the writes ended; then it is flushed, each call's error its own.
        LARGE_INTEGER end{};
        if (SetFilePointerEx(handle, LARGE_INTEGER{}, &end, FILE_CURRENT) == 0 ||
            SetEndOfFile(handle) == 0 || FlushFileBuffers(handle) == 0) {
            failed = last_failure();
        }
    }
    if (std::fclose(file) != 0 && failed.kind == failure_kind::none) {
        failed = last_failure();
    }
    return failed;
}

namespace {

// Whether a rename of `handle`'s file or by name over `target` that failed with `error` meets
// a holder to wait out: a reader that shares no deletion, or a scanner for a moment; never a
// folder put in place of the target, which `folder_there` then notes.
bool rename_held(const std::wstring& target, DWORD error, bool& folder_there) {
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION &&
        error != ERROR_LOCK_VIOLATION) {
        return false;
    }
    const DWORD attributes = GetFileAttributesW(target.c_str());
    folder_there =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return !folder_there;
}

// How a try of a rename over `target` that failed with `error` is taken (see rename_held),
// with its failure: a folder in the way, a holder where the wait ends there (a target this
// user may not replace is refused before a file is made), or the system's error.
try_result rename_try(const std::wstring& target, DWORD error, failure& failed) {
    bool folder_there = false;
    if (rename_held(target, error, folder_there)) {
        failed = {failure_kind::held, 0};
        return try_result::held;
    }
    failed = folder_there ? failure{failure_kind::folder, 0} : failure{failure_kind::system, error};
    return try_result::failed;
}

// Whether a failed rename by handle with `error` says that the file system renames no open
// file.
bool renames_no_open_file(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Renames the new file `name` over `target` by name, once its mark is taken off and it is
// closed: for a file system that renames no open file. From the mark's end to the rename a
// process ended from outside leaves the file behind. False, with `failed`, where it could not.
bool rename_by_name(const new_file& file, bool marked, HANDLE handle, const std::string& name,
                    const std::wstring& target, failure& failed) {
    // Unmarked first, or the close would delete the file.
    const bool unmarked = !marked || mark_deleted(handle, false);
    const DWORD unmark_error = unmarked ? ERROR_SUCCESS : GetLastError();
    (void)std::fclose(file.stream);
    if (!unmarked) {
        failed = {failure_kind::system, unmark_error};
        return false;
    }
    const std::wstring source = full_path(name);
    failed = waiting_out([&source, &target](failure& try_failed) {
        if (MoveFileExW(source.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
            return try_result::done;
        }
        return rename_try(target, GetLastError(), try_failed);
    });
    return failed.kind == failure_kind::none;
}

}  // namespace

create_failure place_new_file(const index_place& place, const new_file& file,
                              const std::string& name, failure& failed) {
    // Every new file has its name here; the file system's journal keeps the rename, and a
    // folder cannot be flushed on its own.
    // The C runtime hands its files' handles out as integers.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    auto* const handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file.stream)));
    const std::wstring target = full_path(place.name);
    // Waits out a reader of the old index for a moment; the new file's own handle, which has
    // DELETE access, keeps every opener that does not share deletion (a scanner) off it. The
    // mark is off only for each try: a process ended during the wait leaves no file.
    DWORD error = ERROR_SUCCESS;
    const bool marked = place.state->marked;
    failed = waiting_out([marked, handle, &target, &error](failure& try_failed) {
        if (!marked || mark_deleted(handle, false)) {
            if (rename_by_handle(handle, target)) {
                return try_result::done;
            }
            error = GetLastError();
            if (marked) {
                (void)mark_deleted(handle, true);
            }
        } else {
            error = GetLastError();
        }
        return rename_try(target, error, try_failed);
    });
    if (failed.kind == failure_kind::system && renames_no_open_file(error)) {
        return rename_by_name(file, marked, handle, name, target, failed) ? create_failure::none
                                                                          : create_failure::other;
    }
    // Not renamed, a marked file goes as it closes.
    (void)std::fclose(file.stream);
    return failed.kind == failure_kind::none ? create_failure::none : create_failure::other;
}

void remove_file(const index_place& place, const std::string& name) {
    (void)place;
    delete_waiting(name);
}

namespace {

// What the console's control handler removes, and can reach nothing else for: the full path of
// the new file, written only while the interrupts are held (the handler waits for their lock)
// and read only once the pending file says it is named. Room for any path the system takes.
wchar_t recorded_path[32768];

}  // namespace

void record_new_file(const index_place& place, const std::string& name) {
    (void)place;
    const std::wstring path = full_path(name);
    const std::size_t size = std::min(path.size(), std::size(recorded_path) - 1);
    path.copy(recorded_path, size);
    recorded_path[size] = L'\0';
}

void remove_recorded_file() { DeleteFileW(recorded_path); }
