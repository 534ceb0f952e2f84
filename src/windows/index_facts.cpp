// Where the index goes on Windows: the target's facts and the old file's metadata, read
// through one handle of the target.
#include "index_target.h"

#include <cstddef>
#include <memory>
#include <new>
#include <string>

#include "map_index.h"
#include "waiting.h"
#include "windows/internal.h"
#include "windows/place_state.h"

namespace {

// Reads the owner and the access list of the file open as `handle` into `old`; where they
// cannot be read, notes why.
void read_security(HANDLE handle, old_file& old) {
    constexpr LONG buffer_too_small = static_cast<LONG>(0xC0000023L);
    ULONG needed = 0;
    // The owner with the access list: a new file must get both, or the old one is written in
    // place.
    constexpr SECURITY_INFORMATION which = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    LONG status = NtQuerySecurityObject(handle, which, nullptr, 0, &needed);
    if (status == buffer_too_small && needed > 0) {
        old.security.reset(new (std::nothrow) unsigned char[needed]);
        if (!old.security) {
            old.security_error = ERROR_NOT_ENOUGH_MEMORY;
            return;
        }
        status = NtQuerySecurityObject(handle, which, old.security.get(), needed, &needed);
    }
    if (status != 0) {
        old.security.reset();
        old.security_error =
            status == buffer_too_small ? ERROR_INSUFFICIENT_BUFFER : RtlNtStatusToDosError(status);
    }
}

// Opens the target `path` for its facts: for attributes and its access list, sharing
// everything, so that no holder of the file can hide them; for attributes alone where this
// user may not read its access list (which `old` then notes). It follows a link, as an open
// for writing does. A file that another program deleted while some process holds it stays,
// pending deletion, until the holder lets go, and each open of it meanwhile is denied: this
// open waits that out as the other steps wait out a holder, and then finds no index. Where
// nothing opens, `error` is the last open's error.
HANDLE open_for_facts(const std::wstring& path, old_file& old, DWORD& error) {
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr LONG delete_pending = static_cast<LONG>(0xC0000056L);
    HANDLE handle = INVALID_HANDLE_VALUE;
    const auto open = [&] {
        old.security_error = 0;
        handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, share, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED &&
            RtlGetLastNtStatus() != delete_pending) {
            handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            old.security_error = ERROR_ACCESS_DENIED;
        }
        return handle != INVALID_HANDLE_VALUE;
    };
    error = ERROR_SUCCESS;
    // What is left when the wait is over, a file still pending deletion, is then no index.
    (void)waiting_out([&](failure&) {
        if (open()) {
            return try_result::done;
        }
        error = GetLastError();
        return waits_for_deletion(error, RtlGetLastNtStatus()) ? try_result::held
                                                               : try_result::failed;
    });
    return handle;
}

// True where `path`, opened without following a link, is the file `reached` describes and
// no link itself: then no link led there.
bool reached_unfollowed(const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& reached) {
    const HANDLE handle = CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool same = GetFileInformationByHandle(handle, &info) != 0 &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                      info.dwVolumeSerialNumber == reached.dwVolumeSerialNumber &&
                      info.nFileIndexHigh == reached.nFileIndexHigh &&
                      info.nFileIndexLow == reached.nFileIndexLow;
    CloseHandle(handle);
    return same;
}

// True where the name that the file open as `handle` has within its volume agrees with
// `path` (see named_within_volume): a link reached on the way names its target there.
bool named_as_given(HANDLE handle, const std::wstring& path) {
    constexpr std::size_t longest_name = 32767;
    std::string room(sizeof(FILE_NAME_INFO) + longest_name * sizeof(wchar_t), '\0');
    auto* info = reinterpret_cast<FILE_NAME_INFO*>(room.data());
    return GetFileInformationByHandleEx(handle, FileNameInfo, info,
                                        static_cast<DWORD>(room.size())) != 0 &&
           named_within_volume(
               path, std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t)));
}

// Whether `text` ends with `tail`, letters' case aside.
bool ends_with(const std::wstring& text, const std::wstring& tail) {
    return !tail.empty() && tail.size() <= text.size() &&
           CompareStringOrdinal(text.c_str() + (text.size() - tail.size()),
                                static_cast<int>(tail.size()), tail.c_str(),
                                static_cast<int>(tail.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

missing_target what_is_missing(DWORD open_error, bool name_has_attributes) {
    if (open_error != ERROR_FILE_NOT_FOUND) {
        return missing_target::failed;
    }
    return name_has_attributes ? missing_target::dangling_link : missing_target::no_index;
}

bool waits_for_deletion(DWORD error, LONG status) {
    constexpr LONG delete_pending = static_cast<LONG>(0xC0000056L);
    return error == ERROR_ACCESS_DENIED && status == delete_pending;
}

bool named_within_volume(const std::wstring& path, const std::wstring& name) {
    const bool drive = path.size() > 6 && path.rfind(L"\\\\?\\", 0) == 0 && path[5] == L':';
    return ends_with(path, name) || (drive && ends_with(name, path.substr(6)));
}

target_path path_of_target(const target_path_facts& facts) {
    if (facts.final_read) {
        return facts.final_is_given ? target_path::given : target_path::final;
    }
    return facts.no_link ? target_path::given : target_path::none;
}

bool find_index_place(index_place& place, index_facts& facts, failure& failed) {
    place.name = index_file_name;
    place.state.reset(new (std::nothrow) place_state{});
    if (!place.state) {
        failed = {failure_kind::no_memory, 0};
        return false;
    }
    // A Windows folder is this user's to rename in, or the create says no; no other user's
    // plant is written into, since no way here writes into what the run did not judge.
    facts = index_facts{};
    facts.ours = true;
    facts.metadata_givable = true;
    facts.metadata_read = true;
    facts.folder_renames = true;
    const std::wstring path = full_path(place.name);
    DWORD error = ERROR_SUCCESS;
    const HANDLE handle = open_for_facts(path, place.state->old, error);
    if (handle == INVALID_HANDLE_VALUE) {
        // Nothing there: a new index; a link that leads nowhere is refused, never replaced.
        facts.kind = target_kind::none;
        failed = system_failure(error);
        switch (
            what_is_missing(error, GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)) {
            case missing_target::no_index:
                return true;
            case missing_target::dangling_link:
                failed = {failure_kind::dangling_link, 0};
                return false;
            case missing_target::failed:
                return false;
        }
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // A link named map_index stays, and the file it leads to gets the new index, as on POSIX:
    // the final target, from the handle opened through the link (whatever kind of link it
    // is: where the two paths differ, the file was reached through one).
    std::wstring final_path(32768, L'\0');
    const DWORD length =
        GetFinalPathNameByHandleW(handle, final_path.data(), static_cast<DWORD>(final_path.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    const bool read = GetFileInformationByHandle(handle, &info) != 0;
    target_path_facts found{};
    if (!read) {
        failed = last_failure();
    } else {
        if (place.state->old.security_error == 0) {
            read_security(handle, place.state->old);
        }
        found.final_read = length != 0 && length < final_path.size();
        final_path.resize(found.final_read ? length : 0);
        found.final_is_given =
            found.final_read &&
            CompareStringOrdinal(final_path.c_str(), -1, path.c_str(), -1, TRUE) == CSTR_EQUAL;
        found.no_link =
            !found.final_read && named_as_given(handle, path) && reached_unfollowed(path, info);
    }
    CloseHandle(handle);
    if (!read) {
        return false;
    }
    switch (path_of_target(found)) {
        case target_path::given:
            break;
        case target_path::final:
            place.name = utf8(final_path);
            break;
        case target_path::none:
            failed = {failure_kind::unnamed_target, 0};
            return false;
    }
    place.state->old.exists = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    place.state->old.attributes = info.dwFileAttributes;
    facts.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? target_kind::folder
                                                                         : target_kind::regular;
    // Other hard links keep the old bytes after a rename: written in place instead.
    facts.other_links = info.nNumberOfLinks > 1;
    // Write access judged apart, as an open for writing would judge it: the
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

void place_state_release::operator()(place_state* state) const { delete state; }
