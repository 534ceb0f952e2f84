// What the line on standard error says of a failure, in the same words on every system.
#include "failure.h"

#include <string>

// Turns a failure into the phrase that ends the error line. Only kind `system` reads `error`; the
// other kinds map to fixed words, so their `error` value has no effect. The switch names each kind
// and has no default, which lets a compiler warn when a new kind is added without words.
std::string failure_text(const failure& failed) {
    switch (failed.kind) {
        case failure_kind::system:
            // Code 0 means no error was recorded, so looking it up could print a misleading
            // success message: {system, 0} gives the fixed words, {system, 5} the system's text
            // for 5.
            return failed.error != 0 ? system_message(failed.error)
                                     : "failed for a reason the system did not give";
        case failure_kind::others_link:
            return "a link owned by another user is not followed";
        case failure_kind::link_loop:
            return "a loop of links";
        case failure_kind::folder:
            return "is a folder";
        case failure_kind::unsupported_target:
            return "is not a file, a FIFO or a device";
        case failure_kind::held:
            return "held by another program";
        case failure_kind::changed:
            return "another program replaced it while this run looked at it";
        case failure_kind::others_in_sticky:
            return "another user's file in a sticky folder is not written";
        case failure_kind::planted_link:
            return "a file with other hard links, in a folder that other users may write, is "
                   "not written into";
        case failure_kind::metadata_unread:
            return "its owner, access list or attributes cannot be read";
        case failure_kind::not_writable:
            return "this user may not write it";
        case failure_kind::no_new_name:
            return "its folder takes no new file from this user";
        case failure_kind::dangling_link:
            return "a link that leads nowhere";
        case failure_kind::unnamed_target:
            return "a link whose target has no path the system can name";
        case failure_kind::name_too_long:
            return "its name is too long";
        case failure_kind::no_memory:
            return "not enough memory";
        // 2 GiB is 2147483648 bytes, one more than a signed 32-bit size or count can hold.
        case failure_kind::too_large:
            return "2 GiB or larger, more than the index can count";
        case failure_kind::list_not_regular:
            return "is not a regular file";
        case failure_kind::short_read:
            return "its one read delivered fewer bytes than its size";
        case failure_kind::none:
            break;
    }
    // Reached by `none` and by a value outside the enum, so every path returns a string.
    return "failed";
}
