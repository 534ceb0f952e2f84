// Why a step failed on POSIX hosts: errno, and the tool's own kinds for the codes it has them.
#include <cerrno>
#include <cstring>
#include <string>

#include "failure.h"

failure system_failure(int error) {
    switch (error) {
        case EISDIR:
            return {failure_kind::folder, 0};
        case ELOOP:
            return {failure_kind::link_loop, 0};
        default:
            return {failure_kind::system, static_cast<unsigned long>(error)};
    }
}

failure last_failure() { return system_failure(errno); }

void clear_last_error() { errno = 0; }

failure write_failure() { return system_failure(errno != 0 ? errno : ENOSPC); }

std::string system_message(unsigned long error) { return std::strerror(static_cast<int>(error)); }
