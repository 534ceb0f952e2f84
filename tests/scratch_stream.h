// A scratch stream for tests: read and write, binary, gone once closed.
#pragma once

#include <cstdio>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

// Windows' tmpfile() probes for a free name, lets it go and opens it again: two processes
// starting at once can take the same name, and one of them gets no stream. A name with the
// process id in it, created exclusively, cannot be taken twice.
inline std::FILE* open_scratch_stream() {
    static unsigned taken = 0;
    const char* folder = std::getenv("TEMP");
    if (folder == nullptr || *folder == '\0') {
        folder = ".";
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[512];
        std::snprintf(name, sizeof name, "%s\\tarvok-scratch-%d-%u.tmp", folder, _getpid(),
                      taken++);
        const int fd = _open(name, _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
                             _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            return _fdopen(fd, "w+b");
        }
        if (errno != EEXIST) {
            return nullptr;
        }
    }
    return nullptr;
}
#else
inline std::FILE* open_scratch_stream() { return std::tmpfile(); }
#endif
