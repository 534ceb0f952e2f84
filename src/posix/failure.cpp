// Why a step failed on POSIX hosts: errno, and the tool's own kinds for the codes it has them.
#include <cerrno>
#include <cstring>
#include <string>

#include "failure.h"

failure last_failure() {
    const int error = errno;
    switch (error) {
        case EISDIR:
            return {failure_kind::folder, 0};
        case ELOOP:
            return {failure_kind::link_loop, 0};
        // The lock that runs writing in place take turns by, held past the wait.
        case EWOULDBLOCK:
            return {failure_kind::held, 0};
        // The file found again is not the one judged (see open_existing).
        case ESTALE:
            return {failure_kind::changed, 0};
        default:
            return {failure_kind::system, static_cast<unsigned long>(error)};
    }
}

std::string system_message(unsigned long error) { return std::strerror(static_cast<int>(error)); }
