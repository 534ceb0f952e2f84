// The index's target and its new file: where the index goes and the facts about it, read
// through handles of what they describe, then the new file's steps: made, opened, flushed,
// named, renamed, removed. Each system's own: posix/index_facts.cpp and posix/index_file.cpp,
// windows/index_facts.cpp and windows/index_file.cpp.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "failure.h"
#include "index_way.h"

// What a system holds of a place from find_index_place until the place is released: the
// handle of the target's folder (POSIX), what it read of the old file that a new file must get,
// and the new file's own handle and mark. Each system's own (posix/place_state.h,
// windows/place_state.h); its release closes what it holds open.
struct place_state;
struct place_state_release {
    void operator()(place_state* state) const;
};

struct index_place {
    // The target, as the new file's name is made from it (temporary_name): POSIX, its name in
    // the folder that the walk reached; Windows, its path, the full path of a link's target.
    std::string name;
    index_way way;
    std::unique_ptr<place_state, place_state_release> state;  // null until found
};

// Finds the place of the index (index_file_name) in the current folder and reads `facts` about
// it, each through a handle of what it describes. POSIX: a symbolic link on the way (map_index
// itself, or a folder that a link leads through) is followed as the kernel follows it, one name at
// a time, each opened without following it, checked and read through that handle, when this user or
// root owns it. Windows: a link is followed by the system, and the final path of the file it
// reached becomes the name. `place.way` is left to the caller. False, with `failed` saying why,
// when the path may not be followed: another user's link, a missing folder, a loop of links, no
// memory for the walk, a fact that cannot be read.
[[nodiscard]] bool find_index_place(index_place& place, index_facts& facts, failure& failed);

// Closes what find_index_place opened: the place's state goes.
inline void release_index_place(index_place& place) { place.state.reset(); }

// How a step that makes the new file or puts it in place ended, where the next step depends on
// it; the failure itself travels beside it.
enum class create_failure {
    none,
    exists,        // a file of that name is in the way
    name_refused,  // the folder refuses this user a new name
    cannot_keep,   // the old file's owner, group or access list cannot be given to a new file
    not_flushed,   // named, but the flush that the name needs failed: the name is gone again
    other,
};

// The new file of way `replace`, as the system made it; its handle and mark are the place's.
struct new_file {
    std::FILE* stream;  // open for binary writing; null where it could not be made
    bool unnamed;       // made without a name (Linux: O_TMPFILE), named as it is put in place
};

// The longest name that a new file is made under: as long as a handler finds it
// (record_new_file).
constexpr std::size_t longest_new_file_name = 8191;

// Makes the new file that is to become `name` in the place's folder, gives it what the place's
// old file has (POSIX: owner when root runs, group, extended attributes with the access list,
// permission bits; Windows: attributes and access list), and opens it for binary writing:
// each write goes straight to the system, and every failed or short write is reported. On
// Linux it is made without a name where the file system can, and on Windows marked to be
// deleted as its last handle closes where the file system takes that, so that a run killed
// while it writes leaves nothing; elsewhere under `name`, which must not exist yet. A null
// stream on failure, with nothing left behind, `why` (see create_failure) and `failed` made
// where the step failed.
[[nodiscard]] new_file create_new_file(index_place& place, const std::string& name,
                                       create_failure& why, failure& failed);

// Flushes everything written to the place's new file `file` to the disk; the stream stays
// open. Kind `none`, or why a write or the flush failed.
[[nodiscard]] failure flush_new_file(const index_place& place, const new_file& file);

// Opens what the index is written to for the ways `in_place` (the file judged, found again
// through the handle opened, and locked against other runs writing it in place: the open waits
// for them), `create_in_place` (made under its own name, exclusively, and locked alike) and
// `stream` (a FIFO without a reader is refused at once). Null on failure, with `failed` made
// where the step failed.
[[nodiscard]] std::FILE* open_target(const index_place& place, failure& failed);

// Closes what the index was written to by a way other than `replace` (which place_new_file
// closes), after what the way `way` needs: `in_place` and `create_in_place`, the file cut to
// what was written and flushed to the disk; `stream`, what is left flushed. Kind `none`, or
// why a write or step failed.
[[nodiscard]] failure close_index_file(std::FILE* file, index_way way);

// Puts the new file `file`, written and flushed, in place of the place's name, under its name
// `name` in the place's folder, and closes it. An unnamed file (Linux) is given that name
// first (a hard link to it: the one name it gets) and flushed again where the file system
// keeps an unnamed file's flush without it (btrfs). Then the rename, over the target: Windows,
// through the file's own handle, the delete mark taken off first (where the file system renames
// no open file: unmarked, closed, then by name), a holder of the target waited out for about
// two seconds, but not a folder put in its place; POSIX, then the folder flushed, so that the
// rename survives a power loss (a failure of that flush is not reported: the file is in place
// for every reader). `none`; `exists` where an unnamed file's name is taken (the file still
// open, nothing changed); else `not_flushed` where the flush after the name failed, or `other`,
// the file closed, `failed` made where the step failed, and an unnamed file's name gone
// again: a named file still named `name` is the caller's to remove.
[[nodiscard]] create_failure place_new_file(const index_place& place, const new_file& file,
                                            const std::string& name, failure& failed);

// Removes the file `name` from the place's folder, if it can.
void remove_file(const index_place& place, const std::string& name);

// Records the new file's name `name` in the place's folder (no longer than
// longest_new_file_name) for remove_recorded_file, with the interrupts held: a handler never
// finds it half recorded.
void record_new_file(const index_place& place, const std::string& name);

// Removes the file that record_new_file recorded last. Safe to call from a handler.
void remove_recorded_file();
