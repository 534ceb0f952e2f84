// What POSIX hosts read of an existing target that a new file must get (index_place.h).
#pragma once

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
