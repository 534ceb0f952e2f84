// The new index on its way: a file of its own beside the one it replaces, written, then either
// put in place or discarded. Both systems share this life; platform.h gives each step.
#pragma once

#include <cstdio>
#include <string>

struct pending_file {
    std::FILE* stream;   // open for binary writing until put in place or discarded
    std::string target;  // the file the new index replaces
    std::string name;    // the pending file's own name, beside `target`
};

enum class place_status { placed, write_failed, rename_failed };

// Finds where the index goes (index_target) and creates a pending file beside it, named
// `target`.PID-N.tmp with the first N that no file has. Until it is put in place or
// discarded, a terminating signal or console event removes it. False, with nothing created,
// when the index may not go there or no such file can be made.
[[nodiscard]] bool create_pending(pending_file& file);

// Flushes the pending file to the disk and renames it over its target, then flushes the
// folder. On any failure the pending file is removed and the target stays as it was. Once
// placed, a terminating signal ends the process with status 0: the run is done.
[[nodiscard]] place_status put_in_place(pending_file& file);

// Closes and removes the pending file; its target stays as it was.
void discard_pending(pending_file& file);

// What a signal handler or console control handler finds: the stage of the run's pending file
// and, while it is `written`, its name. Both safe to call from a handler.
enum class pending_stage { none, written, placed };
[[nodiscard]] pending_stage pending_stage_now();
[[nodiscard]] const char* pending_name_now();
