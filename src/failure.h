// Why a run failed, for the one line it writes on standard error after the message on standard
// output that says what failed: "tarvok: NAME: WHY".
#pragma once

#include <string>

enum class failure_kind {
    system,              // the system's error code says why
    others_link,         // another user's link on the way, never followed
    link_loop,           // links that lead in a circle, or too many of them
    folder,              // a folder where a file must be
    unsupported_target,  // a socket or anything else that is no file, FIFO or device
    held,                // another program holds the file past the wait
    changed,             // the file judged was swapped for another before its open
    others_in_sticky,    // another user's name in a sticky folder
    planted_link,        // a file with other hard links in a folder that others may write
    metadata_unread,     // the old index's owner, access list or attributes could not be read
    not_writable,        // this user may not write the index
    no_new_name,         // the folder takes no new name from this user
    dangling_link,       // a link that leads nowhere (Windows, which makes no file through it)
    unnamed_target,      // a link whose target the system cannot name (Windows)
    name_too_long,       // a name longer than the tool has room for
    no_memory,           // not enough memory
    too_large,           // a list of 2 GiB or more, which the index cannot count
    list_not_regular,    // a list that is no regular file (a pipe, a device)
    short_read,          // the list's one read delivered less than the file holds
    none,                // no failure: the step worked
};

struct failure {
    failure_kind kind;
    unsigned long error;  // kind `system`: errno on POSIX, GetLastError() on Windows
};

// The failure that the system's last error code names (errno; on Windows GetLastError()): the
// tool's own kind where it has one for that code (a folder, a loop of links, a holder), else
// kind `system`. Each system's own: posix/failure.cpp, windows/failure.cpp.
[[nodiscard]] failure last_failure();

// Clears the system's last error code (errno; on Windows SetLastError), so that a write that
// then falls short without an error of its own is told from one that gave one. Each system's
// own, beside last_failure.
void clear_last_error();

// The failure of a write that fell short, read right after it: the system's error where it gave
// one, else a full disk, which is what a short write without an error means.
[[nodiscard]] failure write_failure();

// What the line on standard error says of `failed`: the tool's own words for its own kinds,
// the system's message for kind `system` (failure.cpp).
[[nodiscard]] std::string failure_text(const failure& failed);

// The system's own message for its error code `error`, on one line.
[[nodiscard]] std::string system_message(unsigned long error);
