// The new index on its way to its place, the same on every system: the way chosen from the
// facts, the file made or opened, written, then committed or discarded. index_target.h gives
// each step; pending_file.cpp opens with the life's states.
#pragma once

#include <cstdio>
#include <string>

#include "failure.h"
#include "index_target.h"
#include "index_way.h"
#include "run_process.h"

struct pending_file {
    // What the index is written to, its stream open for binary writing until committed or
    // discarded: way `replace`, the new file as made; the other ways, the target (a stream only).
    new_file output;
    index_place place;  // where the new index goes, and which way
    index_facts facts;  // what the way was chosen from
    std::string name;   // way `replace`: the new file's own name in the place's folder, once it
                        // has one
    failure failed;     // why the last step that failed did
    // Way `create_in_place`: the interrupts held from the target's create until it is committed
    // or discarded (see open_pending).
    bool holding;
    held_interrupts held;

    // One that is neither committed nor discarded when it goes out of scope is discarded then:
    // the target stays as it was, and no new file is left.
    ~pending_file();
};

enum class commit_status { placed, write_failed, rename_failed };

// Finds the place of the index and its facts (find_index_place), chooses the way
// (choose_index_way) and opens what the index is written to. Way `replace`: a new file in the
// target's folder, given the old file's metadata, with no name where the system can make one
// so (Linux), or else named after the target as NAME.PID-N.tmp (NAME cut short where the whole
// would pass 255 bytes) with the first N that no file has; until it is committed or
// discarded, a terminating signal or console event removes the named file.
// Where the folder refuses the new name, or the old file's metadata cannot be given to a new
// file, the way is chosen again with that fact. Ways `in_place` and `stream`: the target
// itself. Way `create_in_place`: nothing yet (see open_pending). False, with nothing created,
// when the index may not go there or nothing can be opened; then, and wherever a step below
// fails, `file.failed` says why.
[[nodiscard]] bool create_pending(pending_file& file);

// Way `replace` for a file that the caller names (the list maker's list), instead of the
// index: a new file that is to replace `place.name` in `place.folder`, which the caller has
// found, with none of the old file's metadata given; then written, committed or discarded
// as the index is. False, with `file.failed` saying why, where it cannot be made.
[[nodiscard]] bool create_pending_at(pending_file& file, index_place place);

// Way `create_in_place`: makes the target under its own name, to be called once the run holds
// all it needs to write the index whole (the list read and counted). From the create until
// commit_pending or discard_pending the interrupts are held: in a folder that takes no
// removal, an interrupt then waits for the whole index instead of leaving an empty or a part
// of one there for good. Where another run made that name since the facts
// were read, the way is chosen again from the facts read anew (in place, after that run's
// turn). The other ways: nothing to do. False, with the place released, when nothing opens.
[[nodiscard]] bool open_pending(pending_file& file);

// Way `replace`: flushes the new file to the disk, gives an unnamed one its name NAME.PID-N.tmp,
// and renames it over its target, then flushes the folder; on any failure the new file is
// removed and the target stays as it was.
// Once placed, a terminating signal ends the process with status 0: the run is done. Ways
// `in_place` and `create_in_place`: cuts the file to what was written and flushes it to the
// disk. Way `stream`: flushes what is left.
[[nodiscard]] commit_status commit_pending(pending_file& file);

// Closes the pending file and removes it if it is a new one; the target stays as it was. What
// a pending file's end does where it was not committed.
void discard_pending(pending_file& file);

// The new file's name for attempt `attempt` beside `target` (a name, or a path whose folders
// end in `/` or `\`): TARGET.PID-ATTEMPT.tmp, the target's own name cut short where the whole
// would pass 255 bytes, its folders kept as they are.
[[nodiscard]] std::string temporary_name(const std::string& target, int attempt);

// For a signal or console handler whose interrupt ends the run: removes the new file if it is
// written and not yet in place, and says whether the run is done (the new index in place), so
// that the process then ends with status 0. Safe to call from a handler.
[[nodiscard]] bool remove_pending_on_interrupt();
