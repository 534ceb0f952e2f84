// The few process and file operations that differ between Windows (platform_windows.cpp) and
// POSIX hosts (platform_posix.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Readies the process before any file is opened. POSIX: a closed standard descriptor gets the
// null device, so that no file of the run can take its number (and the messages meant for
// it); a closed pipe on standard output makes a write fail instead of ending the process.
// Both: an interrupt (POSIX SIGINT, SIGTERM, SIGHUP; Windows Ctrl+C, Ctrl+Break, closing the
// console) removes the temporary file, if there is one, and ends the process as it would
// have. Windows: standard output fully buffered, which its C runtime leaves a console or the
// null device without. False if the process cannot be made safe (no null device).
[[nodiscard]] bool prepare_process();

// Opens the map list named by the tool's one argument (argv[1]) for binary reading; null on
// failure. POSIX: without blocking, so that a FIFO with no writer cannot hold the run (the
// regular-file check follows). Windows: the path comes from the wide command line, so that
// any name opens.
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

// Readies standard output for the echo. Windows: binary mode, so that the echo leaves in
// large writes instead of text mode's pieces of a few KiB; true, since the echo must then end
// its lines in CR LF, as text mode would. POSIX: nothing to do; false.
[[nodiscard]] bool begin_echo();

// Standard output as it was before begin_echo.
void end_echo();

// The file the new index replaces, in `target`: "map_index" in the current directory, or on
// POSIX, when that is a symbolic link of this user's, the file the link leads to (which may
// not exist yet), so that the link stays. False when the index may not go there: a file
// this user may not write, a link that another user owns, a loop of links.
[[nodiscard]] bool index_target(std::string& target);

// Creates a new file beside `target`, named `target`.PID-N.tmp with the first N that no file
// has, and opens it for binary writing; its name goes to `name`. Until replace_file or
// remove_temporary, an interrupt removes it (see prepare_process). Null on failure.
[[nodiscard]] std::FILE* create_temporary(const std::string& target, std::string& name);

// Flushes `file` to the disk and closes it. False if any step failed.
[[nodiscard]] bool close_durably(std::FILE* file);

// Renames the temporary file `from` over `to`, replacing a file `to` that exists, and makes
// the rename itself durable as far as the system allows. False if the rename failed.
[[nodiscard]] bool replace_file(const std::string& from, const std::string& to);

// Closes `file` (when not null) and removes the temporary file `name`.
void remove_temporary(std::FILE* file, const std::string& name);
