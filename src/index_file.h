// The steps of the new index's file: made, opened, closed, renamed, removed.
// Each system's own: posix/index_file.cpp, windows/index_file.cpp.
#pragma once

#include <cstdio>
#include <string>

#include "failure.h"
#include "index_place.h"

enum class create_failure {
    none,
    exists,        // a file of that name is in the way
    name_refused,  // the folder refuses this user a new name
    cannot_keep,   // the old file's owner, group or access list cannot be given to a new file
    not_flushed,   // named, but the flush that the name needs failed: the name is gone again
    other,
};

// The new file of way `replace`, as the system made it.
struct new_file {
    std::FILE* stream;  // open for binary writing; null where it could not be made
    int descriptor;     // POSIX: what the stream writes to, and closes with it; Windows: -1
    bool unnamed;       // made without a name (Linux: O_TMPFILE) until name_new_file links it
    bool marked;        // Windows: deleted as its last handle closes, until put in place
};

// Makes the new file that is to become `name` in the place's folder, gives it what the place's
// old file has (POSIX: owner when root runs, group, extended attributes with the access list,
// permission bits; Windows: attributes and access list), and opens it for binary writing:
// each write goes straight to the system, and every failed or short write is reported. On
// Linux it is made without a name where the file system can, and on Windows marked to be
// deleted as its last handle closes where the file system takes that, so that a run killed
// while it writes leaves nothing; elsewhere under `name`, which must not exist yet. A null
// stream on failure, with nothing left behind, `why` (see create_failure) and `failed` made
// where the step failed.
[[nodiscard]] new_file create_new_file(const index_place& place, const std::string& name,
                                       create_failure& why, failure& failed);

// Flushes everything written to the new file `file` to the disk; the stream stays open. Kind
// `none`, or why a write or the flush failed.
[[nodiscard]] failure flush_new_file(const new_file& file);

// Links the unnamed new file `file`, flushed, into the place's folder as `name`, and flushes it
// again where the file system keeps an unnamed file's flush without it (btrfs): `none`, or
// `exists` where that name is taken, `not_flushed` where that flush failed, or `other`, with
// `failed` made where the step failed; no name is left behind on failure.
[[nodiscard]] create_failure name_new_file(const index_place& place, const new_file& file,
                                           const std::string& name, failure& failed);

// Opens what the index is written to for the ways `in_place` (the file judged, found again
// through the handle opened, and locked against other runs writing it in place: the open waits
// for them), `create_in_place` (made under its own name, exclusively, and locked alike) and
// `stream` (a FIFO without a reader is refused at once). Null on failure, with `failed` made
// where the step failed.
[[nodiscard]] std::FILE* open_existing(const index_place& place, failure& failed);

// Closes what the index was written to by a way other than `replace` (which place_new_file
// closes), after what the way `way` needs: `in_place` and `create_in_place`, the file cut to
// what was written and flushed to the disk; `stream`, what is left flushed. Kind `none`, or
// why a write or step failed.
[[nodiscard]] failure close_index_file(std::FILE* file, index_way way);

// Renames the new file `file`, written, flushed and named `name` in the place's folder, over
// the place's name, and closes it. Windows: through its own handle, the delete mark taken off
// first (where the file system renames no open file: unmarked, closed, then by name); waits out
// a holder of the target for about two seconds, but not a folder put in its place. False, the
// file closed and `failed` made where the rename failed, if it failed: a file still named
// `name` is the caller's to remove.
[[nodiscard]] bool place_new_file(const index_place& place, const new_file& file,
                                  const std::string& name, failure& failed);

// Makes a rename into the place's folder durable as far as the system allows. The renamed
// file is in place for every reader either way, so a failure here is not reported.
void flush_folder(const index_place& place);

// Removes the file `name` from the place's folder, if it can.
void remove_file(const index_place& place, const std::string& name);

// What a signal or console handler removes: `name` in the folder `folder` (see index_place).
// Safe to call from a handler.
void remove_file_now(int folder, const char* name);
