// Where the new index goes, and the facts about it, read through handles of what they
// describe. Each system's own: posix/index_facts.cpp, windows/index_facts.cpp.
#pragma once

#include <string>

#include "failure.h"
#include "index_way.h"

// What a system reads of an existing target that a new file must get (`old_file`).
#if defined(_WIN32)
#include "windows/old_file.h"
#else
#include "posix/old_file.h"
#endif

struct index_place {
    int folder;        // POSIX: the target's folder, an open handle, or AT_FDCWD for the working
                       // folder (which needs none); Windows: -1, the current folder
    std::string name;  // the target's name in `folder` (it may not exist yet)
    index_way way;
    old_file old;  // the existing target's metadata as read; empty where there is none
};

// Finds the place of the index (index_file_name) in the current folder and reads `facts` about it, each
// through a handle of what it describes. POSIX: a symbolic link on the way (map_index itself,
// or a folder that a link leads through) is followed as the kernel follows it, one name at a
// time, each opened without following it, checked and read through that handle, when this
// user or root owns it. Windows: a link is followed by the system, and the final path of the
// file it reached becomes the name. `place.way` is left to the caller. False, with `failed`
// saying why, when the path may not be followed: another user's link, a missing folder, a
// loop of links, no memory for the walk, a fact that cannot be read.
[[nodiscard]] bool find_index_place(index_place& place, index_facts& facts, failure& failed);

// Closes what find_index_place opened.
void release_index_place(index_place& place);
