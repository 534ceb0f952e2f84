// What POSIX hosts hold of the index's place (index_target.h): its folder, what they read of
// an existing target that a new file must get, and the new file's descriptor.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <memory>

// Which file the target is (device and inode), which an open of it must find again; its
// owner, group and mode; and its extended attributes as name, NUL, 4-byte size and value, one
// after another. All zero where there is no target; only which file it is where the target is
// no regular file.
struct old_file {
    unsigned long long device;
    unsigned long long inode;
    unsigned owner;
    unsigned group;
    unsigned mode;
    bool has_access_list;
    std::unique_ptr<char[]> attributes;
    std::size_t attributes_size;
};

struct place_state {
    int folder = AT_FDCWD;    // the target's folder, open, or the working folder (which needs none)
    old_file old{};           // the existing target's metadata as read; empty where there is none
    int new_descriptor = -1;  // what the new file's stream writes to, and closes with it
    bool makes_no_unnamed = false;  // the folder's file system made no unnamed file when asked
};
