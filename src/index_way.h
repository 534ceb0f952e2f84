// How the new index reaches its place: the facts about the target and the one decision over them.
#pragma once

#include "failure.h"

// What `map_index` (or the file a link leads it to) is, as far as a way of writing cares.
enum class target_kind {
    none,     // nothing of that name yet
    regular,  // a regular file
    fifo,     // a FIFO
    device,   // a character or block device
    folder,   // a folder
    other,    // a socket, anything else
};

// What each system reads about the target and its folder, through handles, before it writes.
// Each fact is read in one place; where it cannot be read it takes the answer written beside
// it, the one that refuses or protects. Windows sets only what it has: its folders are never
// shared or sticky in this sense.
struct index_facts {
    target_kind kind;  // unknown: the walk fails, and the run is refused
    bool ours;         // this user owns the target
    bool writable;     // this user may open the target for writing; unknown: false
    bool other_links;  // the target has more names than this one
    bool mount_point;  // the target is bound onto its name from elsewhere (by mount ids where the
                       // kernel gives them, else by devices)
    // A new file can be given the target's owner, group and access list: false only for a named
    // reason (another user's file; the create's refusal to give them).
    bool metadata_givable;
    // The target's extended attributes and access list were read: false where they could not
    // be, which is no reason to write in place but one to refuse.
    bool metadata_read;
    // Another user may add, swap or remove names in the target's folder: true unless this user
    // or root owns it, no other user nor any named group has its write bit or an access-list
    // entry that writes, and its group, where that may write, is this user's own private
    // group; true where any of that cannot be read.
    bool folder_shared;
    bool folder_sticky;  // names in the folder are removed only by their owners
    // This user may add, rename and remove names in the folder. Its append-only and immutable
    // flags are taken as not set only where the file system reports neither.
    bool folder_renames;
    bool folder_appends;  // the folder takes new names but renames and removes none
};

enum class index_way {
    replace,          // a new file beside the target, renamed over it once complete
    in_place,         // the existing file written over: a rename could not keep it what it is
    create_in_place,  // no index yet, and no rename possible: made under its own name
    stream,           // a device or FIFO, which the index is written into
    refuse,           // the index may not go there
};

struct index_choice {
    index_way way;
    failure_kind refusal;  // way `refuse`: why; else `system`, which means nothing here
};

// The way for `facts`, by the rules at the head of index_way.cpp, and for `refuse` the reason.
// Pure: reads nothing else.
[[nodiscard]] index_choice choose_index_way(const index_facts& facts);
