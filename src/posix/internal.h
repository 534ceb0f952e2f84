// What the POSIX files share among themselves.
#pragma once

#include <string>

// The access list's extended attribute.
constexpr const char* access_list_name = "system.posix_acl_access";

// The path of the file open as `fd` for the calls that take no handle: the kernel's own link
// to the very file.
inline std::string path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
