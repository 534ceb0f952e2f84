// What Windows reads of an existing target that a new file must get (index_place.h).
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
