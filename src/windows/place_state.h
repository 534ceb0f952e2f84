// What Windows holds of the index's place (index_target.h): what it read of an existing target
// that a new file must get, and the new file's delete mark.
#pragma once

#include <memory>

// Read through the handle that the target's facts are read through.
struct old_file {
    bool exists;               // a file is there; all else is zero where none is
    unsigned long attributes;  // its attributes (hidden, system, archive...), read-only included
    // Its security descriptor with the owner and the access list, self-relative; null where it
    // could not be read, and then `security_error` says why (a system error code).
    std::unique_ptr<unsigned char[]> security;
    unsigned long security_error;
};

struct place_state {
    old_file old{};       // the existing target's metadata as read; empty where there is none
    bool marked = false;  // the new file is deleted as its last handle closes, until put in place
};
