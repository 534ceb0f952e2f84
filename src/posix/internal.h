// What the POSIX files share among themselves.
#pragma once

#include <sys/stat.h>

#include <string>

#include "failure.h"
#include "posix/place_state.h"

// The failure that the errno value `error`, read where a call failed, names: the tool's own
// kind where it has one for that code (a folder, a loop of links), else kind `system`
// (failure.cpp).
[[nodiscard]] failure system_failure(int error);

// The access list's extended attribute.
constexpr const char* access_list_name = "system.posix_acl_access";

// The path of the file open as `fd` for the calls that take no handle: the kernel's own link
// to the very file.
inline std::string path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Reads into `old` what a new file must get of the regular file open as `target` (a handle that
// follows nothing), `name` in the folder `folder`, whose status is `info`: its owner, group,
// mode, and its extended attributes, through /proc where it is mounted, else
// through a handle opened for reading and checked to be the file judged. False where the
// attributes cannot be read (old_file.cpp).
[[nodiscard]] bool read_old_file(int target, int folder, const char* name, const struct stat& info,
                                 old_file& old);
