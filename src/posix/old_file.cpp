// The old index's metadata on POSIX hosts, as read before the new file is made: which file it
// is, its owner, group and mode, and its extended attributes with the access list.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "posix/internal.h"

namespace {

// Where the old file's extended attributes are read from: the kernel's link to the very file
// (`path`), or, where /proc is not mounted, a handle that may read it (`fd`, not -1).
struct attribute_source {
    std::string path;
    int fd;
};

ssize_t list_attributes(const attribute_source& source, char* list, std::size_t size) {
    return source.fd >= 0 ? flistxattr(source.fd, list, size)
                          : listxattr(source.path.c_str(), list, size);
}

ssize_t attribute_value(const attribute_source& source, const char* name, void* value,
                        std::size_t size) {
    return source.fd >= 0 ? fgetxattr(source.fd, name, value, size)
                          : getxattr(source.path.c_str(), name, value, size);
}

// How one read of the old file's extended attributes went.
enum class attributes_read { whole, changed, failed };

// Reads every extended attribute of the old file into `old.attributes`: `whole`, with none
// where the file system has none; `changed` where a name or a value changed between its size
// and its read (a call's ERANGE, or a list of another size), which another read may find
// whole; `failed` where they cannot be read.
attributes_read read_attributes_once(const attribute_source& source, old_file& old) {
    old.has_access_list = false;
    old.attributes_size = 0;
    const ssize_t listed = list_attributes(source, nullptr, 0);
    if (listed <= 0) {
        return listed == 0 || errno == ENOTSUP ? attributes_read::whole : attributes_read::failed;
    }
    const auto names_size = static_cast<std::size_t>(listed);
    const std::unique_ptr<char[]> names(new (std::nothrow) char[names_size]);
    if (!names) {
        return attributes_read::failed;
    }
    const ssize_t relisted = list_attributes(source, names.get(), names_size);
    if (relisted != listed) {
        // Shorter now, or longer (ERANGE): changed meanwhile either way.
        return relisted >= 0 || errno == ERANGE ? attributes_read::changed
                                                : attributes_read::failed;
    }
    std::size_t total = 0;
    for (std::size_t at = 0; at < names_size; at += std::strlen(&names[at]) + 1) {
        const ssize_t size = attribute_value(source, &names[at], nullptr, 0);
        if (size < 0) {
            return attributes_read::failed;
        }
        total += std::strlen(&names[at]) + 1 + 4 + static_cast<std::size_t>(size);
    }
    old.attributes.reset(new (std::nothrow) char[total]);
    if (!old.attributes) {
        return attributes_read::failed;
    }
    std::size_t used = 0;
    for (std::size_t at = 0; at < names_size; at += std::strlen(&names[at]) + 1) {
        // name, NUL, 4-byte size, value
        const std::size_t head = std::strlen(&names[at]) + 1 + 4;
        if (used + head > total) {
            return attributes_read::changed;
        }
        std::memcpy(&old.attributes[used], &names[at], head - 4);
        const ssize_t size =
            attribute_value(source, &names[at], &old.attributes[used + head], total - used - head);
        if (size < 0) {
            return errno == ERANGE ? attributes_read::changed : attributes_read::failed;
        }
        const auto value_size = static_cast<std::uint32_t>(size);
        std::memcpy(&old.attributes[used + head - 4], &value_size, 4);
        used += head + value_size;
        old.has_access_list = old.has_access_list || std::strcmp(&names[at], access_list_name) == 0;
    }
    old.attributes_size = used;
    return attributes_read::whole;
}

// The same, read again where a name or a value grew between its size and its read.
bool read_attributes(const attribute_source& source, old_file& old) {
    constexpr int tries = 8;
    for (int attempt = 0; attempt < tries; ++attempt) {
        switch (read_attributes_once(source, old)) {
            case attributes_read::whole:
                return true;
            case attributes_read::failed:
                return false;
            case attributes_read::changed:
                break;
        }
    }
    return false;
}

}  // namespace

bool read_old_file(int target, int folder, const char* name, const struct stat& info,
                   old_file& old) {
    old.owner = info.st_uid;
    old.group = info.st_gid;
    old.mode = info.st_mode & 07777;
    attribute_source source{path_of(target), -1};
    if (access(source.path.c_str(), F_OK) == 0) {
        return read_attributes(source, old);
    }
    source.fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    const bool read = source.fd >= 0 && fstat(source.fd, &opened) == 0 &&
                      opened.st_dev == info.st_dev && opened.st_ino == info.st_ino &&
                      read_attributes(source, old);
    if (source.fd >= 0) {
        close(source.fd);
    }
    return read;
}
