// The few process and file operations that differ between Windows (platform_windows.cpp) and
// POSIX hosts (platform_posix.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Readies the process before any file is opened. POSIX: a closed standard descriptor gets the
// null device, so that no file of the run can take its number (and the messages meant for
// it); a closed pipe on standard output makes a write fail instead of ending the process, and
// so does a file-size limit; every signal whose default ends the process removes the pending
// file (pending_file.h), if there is one, and then ends the process as it would have. Windows:
// an interrupt (Ctrl+C, Ctrl+Break, closing the console) does the same; standard output is
// fully buffered, which its C runtime leaves a console or the null device without. False if
// the process cannot be made safe (no null device).
[[nodiscard]] bool prepare_process();

// Opens the map list named by the tool's one argument (argv[1]) for binary reading; null on
// failure. POSIX: a FIFO or a device without waiting for a writer, so that none can hold the
// run (the regular-file check follows); a regular file under another process's write lease
// waiting for the lease to break, as any reader does. Windows: the path comes from the wide command
// line, so that any name opens.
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

// This process's id, for names that no other running process makes.
[[nodiscard]] unsigned long process_id();

// Holds back the signals and events that remove the pending file, and lets them through
// again: they wait while a pending file's name is recorded or it is renamed.
void hold_interrupts();
void release_interrupts();

// Creates the file `name`, which must not exist yet, and opens it for binary writing: each
// write goes straight to the system and every failed or short write is reported. Null on
// failure, with `exists` telling whether a file of that name was in the way.
[[nodiscard]] std::FILE* create_new_file(const std::string& name, bool& exists);

// Flushes `file` to the disk and closes it. False if any write, the flush or the close failed.
[[nodiscard]] bool close_durably(std::FILE* file);

// Renames `from` over `to`, replacing a file `to` that exists. False if the rename failed.
[[nodiscard]] bool rename_over(const std::string& from, const std::string& to);

// Makes a rename into the folder of `path` durable as far as the system allows. The renamed
// file is in place for every reader either way, so a failure here is not reported.
void flush_folder_of(const std::string& path);

// Removes the file `name`, if it can.
void remove_file(const std::string& name);
