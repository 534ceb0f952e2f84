// What the Windows files share among themselves, and what unit tests reach of them that Wine
// cannot show.
#pragma once

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <string>

#include "failure.h"

// The calls of the system's lowest library, which every process has loaded, that the Windows
// files use instead of the security library (which costs a process's start where it is
// loaded): a file's owner and access list read and set, a status as a system error code, the
// last status, and a process's parent. Declared here, since no public header does.
struct process_basics {
    LONG exit_status;
    void* environment_block;
    ULONG_PTR affinity;
    LONG priority;
    ULONG_PTR id;
    ULONG_PTR parent_id;
};
extern "C" {
LONG NTAPI NtQuerySecurityObject(HANDLE object, SECURITY_INFORMATION which,
                                 PSECURITY_DESCRIPTOR descriptor, ULONG size, PULONG needed);
LONG NTAPI NtSetSecurityObject(HANDLE object, SECURITY_INFORMATION which,
                               PSECURITY_DESCRIPTOR descriptor);
ULONG NTAPI RtlNtStatusToDosError(LONG status);
LONG NTAPI RtlGetLastNtStatus();
LONG NTAPI RtlGetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PBOOLEAN present,
                                        PACL* list, PBOOLEAN defaulted);
LONG NTAPI RtlGetControlSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                           PSECURITY_DESCRIPTOR_CONTROL control, PULONG revision);
LONG NTAPI RtlGetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID* owner,
                                         PBOOLEAN defaulted);
BOOLEAN NTAPI RtlEqualSid(PSID one, PSID other);
// `which` 0: ProcessBasicInformation, into a process_basics.
LONG NTAPI NtQueryInformationProcess(HANDLE process, int which, void* info, ULONG size,
                                     PULONG returned);
}

// Command line (process.cpp): fills `out` with argument 1 of the wide command line and
// returns true if it has one.
[[nodiscard]] bool wide_argument(std::wstring& out);

// Failures (failure.cpp): the failure that the error code `error`, read where a call failed,
// names: the tool's own kind where it has one for that code (a holder, a loop of links), else
// kind `system`.
[[nodiscard]] failure system_failure(DWORD error);

// Paths (paths.cpp). A wide name in UTF-8, as the index's names are kept: the tool's own
// names are ASCII, and a link's target may have any name.
[[nodiscard]] std::string utf8(const std::wstring& name);

// The \\?\ form of the full path `full`, which no MAX_PATH limit applies to: a drive's path
// gets \\?\ in front, a share's \\server\share\... becomes \\?\UNC\server\share\..., and a
// path already in the \\?\ form stays as it is.
[[nodiscard]] std::wstring long_path_form(const std::wstring& full);

// `text` in the console's output code page (the system's ANSI one without a console), as the
// console shows it: a letter the code page lacks as '?'. Empty where it cannot be converted.
[[nodiscard]] std::string in_console_code_page(const std::wstring& text);

// The full path of `name` in its \\?\ form: a deep working folder takes any name the file
// system does.
[[nodiscard]] std::wstring full_path(const std::string& name);

// Facts (index_facts.cpp): whether the full path `path` (in its \\?\ form) names the file
// that has `name` within its volume, as the system gives that name. The rules:
// - `path` ends with `name`: a drive's path (the name is all but the drive), a path through a
//   folder that a volume is mounted in, a share's path;
// - `name` ends with a drive's path past the drive: a drive redirected to a share, whose
//   files' names have the server and the share in front;
// - else not: a link led elsewhere. (Wine, which opens a POSIX link even when asked for the
//   link itself and shows it as none, names the link's target here too.)
[[nodiscard]] bool named_within_volume(const std::wstring& path, const std::wstring& name);

// Facts (index_facts.cpp): what an open of map_index that found no file means. The rules:
// - the open failed for another reason than a missing file: that failure;
// - the name has attributes all the same: a link that leads nowhere, which Windows makes no
//   file through: refused, never replaced;
// - else no index yet: a new one is made.
enum class missing_target { no_index, dangling_link, failed };
[[nodiscard]] missing_target what_is_missing(DWORD open_error, bool name_has_attributes);

// Facts (index_facts.cpp): whether the open for the facts waits and tries again after it
// failed with `error` and the system's last status `status`: only for a file pending deletion
// (another program deleted it while a holder keeps it), which goes once the holder lets go.
[[nodiscard]] bool waits_for_deletion(DWORD error, LONG status);

// Facts (index_facts.cpp): which path the new index goes to, where map_index was opened
// through whatever links lead from it. The rules, in order:
// - the system named the file the open reached: its name where that differs from the path as
//   given (a link led there), else the path as given;
// - it could not name it (some paths of MAX_PATH or more): the path as given where the file
//   reached has the given path's name within its volume and map_index, opened without
//   following, is that same file and no link; else none, and the run refuses, since replacing
//   a link would cut it from its file.
struct target_path_facts {
    bool final_read;      // the system gave the final path of the file reached
    bool final_is_given;  // that path is the path as given
    bool no_link;         // map_index itself is the file reached, by its name, and no link
};
enum class target_path { given, final, none };
[[nodiscard]] target_path path_of_target(const target_path_facts& facts);

// The index's file (index_file.cpp): of a file's attributes, those a new file is given: the
// ones any caller may set (hidden, system, archive, not content indexed, offline, temporary),
// not those the file system keeps (compressed, encrypted, sparse, a reparse point, the cloud
// bits), nor read-only.
[[nodiscard]] unsigned long givable_attributes(unsigned long attributes);

// The companions (companion.cpp): how the process was started, as far as the rule below
// cares, and what the list maker lists.
//
// Whether a double-click (or a drop) in Explorer opened this process's console window, which
// then closes with it. The rules, in order:
// - standard input or output is no console: started by a program or a redirection, never by
//   Explorer, which gives a new console to both;
// - `through_batch_file` false (the tool): alone on its console, with explorer.exe (in any
//   folder, in any case) as its parent: double-clicked;
// - `through_batch_file` true (the list maker): on its console with its parent alone, that
//   parent cmd.exe and its parent explorer.exe: started by a batch file that was
//   double-clicked or had a folder dropped onto it;
// - else not: a console shell, a launcher, a script. (Under Wine a run from a terminal is
//   alone on its console, so that alone is no sign.)
struct start_facts {
    bool input_console;
    bool output_console;
    unsigned long console_processes;  // processes attached to this one's console, itself too
    std::wstring parent_image;        // the parent's program, a full path; empty if unread
    std::wstring grandparent_image;   // the parent's parent's; empty if unread
};
[[nodiscard]] bool started_by_explorer(const start_facts& facts, bool through_batch_file);

// Whether started_by_explorer needs the parents' images for `facts`: the console's facts come
// first, since they cost nothing, and the parents are looked up only where they pass.
[[nodiscard]] bool parents_needed(const start_facts& facts, bool through_batch_file);

// The facts of this process, the parents' images read only where they are needed.
[[nodiscard]] start_facts facts_of_this_start(bool through_batch_file);

// Waits until a key is pressed on the console of standard input, or `ms` milliseconds have
// passed, whichever comes first; at once where standard input is no console. What was typed
// before the wait does not end it.
void wait_for_key(DWORD ms);

// Whether the folder entry `name` (a file name, no folder) with `attributes` goes into a map
// list. The rules, in order:
// - a folder, or a hidden or system file (desktop.ini, Thumbs.db): not listed;
// - the list itself, map_index, and the companions' own programs (tarvok.exe, tarvok.bat,
//   make-list.exe, make-list.bat), in any case: not listed;
// - in the companions' own folder, the other files they ship with (README.txt, LICENSE.txt,
//   sample-maps.txt), in any case: not listed;
// - else listed.
struct folder_entry {
    std::wstring name;
    unsigned long attributes;
    bool is_the_list;           // the entry is the list being written
    bool in_companions_folder;  // the folder is the one the list maker lies in
};
[[nodiscard]] bool listed(const folder_entry& entry);

// `text` in the code page `code_page` as a file written there holds it (best-fit look-alikes
// and '?' where a letter is missing, as cmd's own output has them), and whether it spells
// every letter: false where the bytes read back in that code page give other letters.
[[nodiscard]] bool in_code_page(const std::wstring& text, UINT code_page, std::string& bytes);
