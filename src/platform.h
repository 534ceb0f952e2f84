// The few file operations that differ between Windows and POSIX hosts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Opens the map list named by the tool's one argument (argv[1]) for binary reading; null on
// failure. On Windows the path comes from the wide command line, so that any name opens.
[[nodiscard]] std::FILE* open_list(const char* argument);

// The tool's one argument as messages show it: on Windows in the console's code page, on
// POSIX the bytes as given.
[[nodiscard]] std::string shown_argument(const char* argument);

// The size in bytes of the regular file behind `file`, or -1 when it is no regular file
// (a directory, a pipe, a device) or cannot be measured.
[[nodiscard]] std::int64_t regular_file_size(std::FILE* file);

// A hint that `block` (`size` bytes, about to be filled) may be backed by huge pages: a large
// list then costs the system hundreds of page faults instead of hundreds of thousands. Does
// nothing where the system has no such hint or the block is too small to gain.
void advise_huge_pages(void* block, std::size_t size);

// Creates a new file in the current directory under a name no other file has, and opens it
// for binary writing. The name goes to `name` (`name_size` bytes, 64 are plenty). Null on
// failure.
[[nodiscard]] std::FILE* create_temporary(char* name, std::size_t name_size);

// Renames `from` to `to`, replacing a file `to` that exists. False on failure.
[[nodiscard]] bool replace_file(const char* from, const char* to);
