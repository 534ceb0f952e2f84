// Where the index goes on Windows: the target's facts and the old file's metadata, read
// through one handle of the target.
#include "index_place.h"

#include <memory>
#include <new>
#include <string>

#include "windows/internal.h"

namespace {

// The call of the system's lowest library, which every process has loaded, that reads a
// file's security descriptor without the security library, and the one that turns its status
// into a system error code. Declared here, since no public header does.
extern "C" {
LONG NTAPI NtQuerySecurityObject(HANDLE object, SECURITY_INFORMATION which,
                                 PSECURITY_DESCRIPTOR descriptor, ULONG size, PULONG needed);
ULONG NTAPI RtlNtStatusToDosError(LONG status);
}

// Reads the access list of the file open as `handle` into `old`; where it cannot be read,
// notes why.
void read_security(HANDLE handle, old_file& old) {
    constexpr LONG buffer_too_small = static_cast<LONG>(0xC0000023L);
    ULONG needed = 0;
    LONG status = NtQuerySecurityObject(handle, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (status == buffer_too_small && needed > 0) {
        old.security.reset(new (std::nothrow) unsigned char[needed]);
        if (!old.security) {
            old.security_error = ERROR_NOT_ENOUGH_MEMORY;
            return;
        }
        status = NtQuerySecurityObject(handle, DACL_SECURITY_INFORMATION, old.security.get(),
                                       needed, &needed);
    }
    if (status != 0) {
        old.security.reset();
        old.security_error =
            status == buffer_too_small ? ERROR_INSUFFICIENT_BUFFER : RtlNtStatusToDosError(status);
    }
}

// Opens the target `path` for its facts: for attributes and its access list, sharing
// everything, so that no holder of the file can hide them; for attributes alone where this
// user may not read its access list (which `old` then notes). It follows a link, as the
// original's open did.
HANDLE open_for_facts(const std::wstring& path, old_file& old) {
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, share, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        old.security_error = ERROR_ACCESS_DENIED;
    }
    return handle;
}

}  // namespace

bool find_index_place(index_place& place, index_facts& facts) {
    place.folder = -1;
    place.name = "map_index";
    place.old = old_file{};
    // A Windows folder is this user's to rename in, or the create says no; no other user's
    // plant is written into, since no way here writes into what the run did not judge.
    facts = index_facts{};
    facts.ours = true;
    facts.metadata_givable = true;
    facts.metadata_read = true;
    facts.folder_renames = true;
    const std::wstring path = full_path(place.name);
    const HANDLE handle = open_for_facts(path, place.old);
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
    if (read && place.old.security_error == 0) {
        read_security(handle, place.old);
    }
    CloseHandle(handle);
    if (!read) {
        return false;
    }
    place.old.exists = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    place.old.attributes = info.dwFileAttributes;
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
