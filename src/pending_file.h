// The new index on its way to its place, the same on every system: made, written, then
// either put in place or discarded. platform.h gives each step.
#pragma once

#include <cstdio>
#include <string>

#include "platform.h"

struct pending_file {
    std::FILE* stream;  // open for binary writing until put in place or discarded
    index_place place;  // where the new index goes, and which way
    std::string name;   // way `replace`: the new file's own name in the place's folder
};

enum class place_status { placed, write_failed, rename_failed };

// Finds the place of the index (find_index_place) and opens what the index is written to.
// Way `replace`: a new file in the target's folder, named after the target as
// NAME.PID-N.tmp (NAME cut short where the whole would pass 255 bytes) with the first N that
// no file has, given the old file's metadata; until it is put in place or discarded, a
// terminating signal or console event removes it. Where the folder has no room for it, or
// the old file's metadata cannot be given to it, the way becomes `in_place`. Ways `in_place`
// and `stream`: the existing file, as it is. False, with nothing created, when the index may
// not go there or nothing can be opened.
[[nodiscard]] bool create_pending(pending_file& file);

// Way `replace`: flushes the new file to the disk and renames it over its target, then
// flushes the folder; on any failure the new file is removed and the target stays as it was.
// Once placed, a terminating signal ends the process with status 0: the run is done. Way
// `in_place`: cuts the file to what was written and flushes it to the disk. Way `stream`:
// flushes what is left.
[[nodiscard]] place_status put_in_place(pending_file& file);

// Closes the pending file and removes it if it is a new one; the target stays as it was.
void discard_pending(pending_file& file);

// What a signal handler or console control handler finds: the stage of the run's new file,
// and a way to remove it while it is `written`. Both safe to call from a handler.
enum class pending_stage { none, written, placed };
[[nodiscard]] pending_stage pending_stage_now();
void remove_pending_now();
