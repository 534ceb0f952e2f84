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

// Whether the signal (POSIX) or console control event (Windows) `event` removes the pending
// file and ends the run, when it is not ignored: POSIX, every signal whose default action ends
// the process and that can be caught; Windows, Ctrl+C, Ctrl+Break and closing the console.
[[nodiscard]] bool interrupt_ends_the_run(int event);

// How many words the command line has, the program's name included: POSIX `argc`; Windows the
// wide command line's, which the ANSI one may count otherwise (a fullwidth quote, mapped to a
// plain one, joins two words).
[[nodiscard]] int argument_count(int argc);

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

// Readies `block` (`size` bytes, about to be filled by the list's read) so that the read costs
// the system fewer page faults. POSIX: a hint that it may be backed by huge pages, hundreds of
// faults instead of hundreds of thousands, where the system has the hint and the block is
// large enough to gain. Windows: every page written once before the read.
void ready_list_block(void* block, std::size_t size);

// Readies standard output for the echo. Windows: binary mode and unbuffered, so that the echo
// leaves in the writing pass's own large writes, whole, instead of text mode's pieces of a
// few KiB; true, since the echo must then end its lines in CR LF, as text mode would. A
// console stays in text mode (false): older Windows fail console writes of more than about
// 64 KiB. POSIX: nothing to do; false.
[[nodiscard]] bool begin_echo();

// Standard output as it was before begin_echo.
void end_echo();

// How the new index reaches its place.
enum class index_way {
    replace,   // a new file beside the target, renamed over it once complete
    in_place,  // the existing file written over: a rename could not keep it what it is
    stream,    // a device or FIFO, which the index is written into
};

// Where the new index goes: the target's folder and its name there.
struct index_place {
    int folder;        // POSIX: the target's folder, open; Windows: -1, the current folder
    std::string name;  // the target's name in `folder` (it may not exist yet)
    index_way way;
};

// Finds the place of "map_index" in the current folder. POSIX: a symbolic link on the way
// (map_index itself or a folder that a link leads through) is followed as the kernel follows
// it, one step at a time, when this user or root owns it; the way is `replace` for a new or
// regular file, unless the rename could not keep the old file what it is (other hard links,
// an owner or group this user cannot give a new file, a mount point, a folder that allows no
// rename), then `in_place`; a device or FIFO is `stream`. False when the index may not go
// there: a file this user may not write, another user's link or file where the kernel's
// protection rules would refuse it, a socket, a missing folder, a loop of links.
[[nodiscard]] bool find_index_place(index_place& place);

// Closes what find_index_place opened.
void release_index_place(index_place& place);

// This process's id, for names that no other running process makes.
[[nodiscard]] unsigned long process_id();

// Holds back the signals and events that remove the pending file, and lets them through
// again: they wait while a pending file's name is recorded or it is renamed. POSIX: what
// `held` says were held back here, bit N-1 for signal N; one that the caller blocked stays so.
struct held_interrupts {
    unsigned long long signals;
};
[[nodiscard]] held_interrupts hold_interrupts();
void release_interrupts(held_interrupts held);

enum class create_failure { none, exists, no_room, cannot_keep, other };

// Creates the file `name` in the place's folder, which must not exist yet, gives it what the
// place's old file has (POSIX: permission bits, group, owner when root runs, access list), and
// opens it for binary writing: each write goes straight to the system, and every failed or
// short write is reported. Null on failure, with nothing left behind and `why`: a file of that
// name is in the way (`exists`), this user may not add a file to the folder (`no_room`), or
// cannot give the new file the old one's owner, group or access list (`cannot_keep`).
[[nodiscard]] std::FILE* create_new_file(const index_place& place, const std::string& name,
                                         create_failure& why);

// Opens the place's existing file for binary writing, as it is, for the ways `in_place` and
// `stream` (a FIFO without a reader is refused at once). Null on failure.
[[nodiscard]] std::FILE* open_existing(const index_place& place);

// Flushes `file` to the disk and closes it. False if any write, the flush or the close failed.
[[nodiscard]] bool close_durably(std::FILE* file);

// Cuts the file written in place to what was written, flushes it to the disk and closes it.
// False if any step failed.
[[nodiscard]] bool close_in_place(std::FILE* file);

// Flushes the stream into a device or FIFO and closes it. False if any write failed.
[[nodiscard]] bool close_stream(std::FILE* file);

// Renames `from`, in the place's folder, over the place's name. False if the rename failed.
[[nodiscard]] bool rename_over(const index_place& place, const std::string& from);

// Makes a rename into the place's folder durable as far as the system allows. The renamed
// file is in place for every reader either way, so a failure here is not reported.
void flush_folder(const index_place& place);

// Removes the file `name` from the place's folder, if it can.
void remove_file(const index_place& place, const std::string& name);

// What a signal or console handler removes: `name` in the folder `folder` (see index_place).
// Safe to call from a handler.
void remove_file_now(int folder, const char* name);
