// The few process and file operations that differ between Windows (platform_windows.cpp) and
// POSIX hosts (platform_posix.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "index_way.h"

// Readies the process before any file is opened. POSIX: a closed standard descriptor gets the
// null device, so that no file of the run can take its number (and the messages meant for
// it); a closed pipe on standard output makes a write fail instead of ending the process, and
// so does a file-size limit; every signal whose default ends the process calls `settle`, then
// ends the process as it would have, or with status 0 where `settle` says the run is done.
// Windows: an interrupt (Ctrl+C, Ctrl+Break, closing the console, a shutdown) does the same,
// another user's logoff changes nothing; standard output is fully buffered, which its C
// runtime leaves a console or the null device without. `settle` must be safe to call from a
// handler. False if the process cannot be made safe (no null device).
[[nodiscard]] bool prepare_process(bool (*settle)());

// What a signal (POSIX) or console control event (Windows) `event` does to a run.
enum class interrupt_effect {
    usual,     // the system's own handling: it cannot be caught, or it ends no process
    goes_on,   // nothing: the run goes on (Windows: a logoff, which a service outlives)
    ends_run,  // the pending file is settled and the run ends
};
[[nodiscard]] interrupt_effect effect_of(int event);

// How many words the command line has, the program's name included: POSIX `argc`; Windows the
// wide command line's, as the C runtime splits it for a wide entry, which the ANSI one may
// count otherwise (a fullwidth quote, mapped to a plain one, joins two words).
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

// Where the new index goes: the target's folder, its name there and the way, and what the
// system read of the old file that a new one must get.
struct index_place {
    int folder;        // POSIX: the target's folder, an open handle, or AT_FDCWD for the working
                       // folder (which needs none); Windows: -1, the current folder
    std::string name;  // the target's name in `folder` (it may not exist yet)
    index_way way;
    // POSIX, an existing target: which file it is (device and inode), which an open of it must
    // find again; its owner, group and mode; and its extended attributes as name, NUL, 4-byte
    // size and value, one after another.
    unsigned long long device;
    unsigned long long inode;
    unsigned owner;
    unsigned group;
    unsigned mode;
    bool has_access_list;
    std::unique_ptr<char[]> attributes;
    std::size_t attributes_size;
};

// Finds the place of "map_index" in the current folder and reads `facts` about it, each
// through a handle of what it describes. POSIX: a symbolic link on the way (map_index itself,
// or a folder that a link leads through) is followed as the kernel follows it, one name at a
// time, each opened without following it, checked and read through that handle, when this
// user or root owns it. `place.way` is left to the caller. False when the path may not be
// followed: another user's link, a missing folder, a loop of links, no memory for the walk.
[[nodiscard]] bool find_index_place(index_place& place, index_facts& facts);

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
// place's old file has (POSIX: owner when root runs, group, extended attributes with the
// access list, permission bits; Windows: attributes and access list), and opens it for binary
// writing: each write goes straight to the system, and every failed or short write is
// reported. Null on failure, with nothing left behind and `why`: a file of that name is in the
// way (`exists`), the folder refuses this user a new name (`no_room`), or the old file's owner,
// group or access list cannot be given to a new file (`cannot_keep`); any other failure is
// `other`.
[[nodiscard]] std::FILE* create_new_file(const index_place& place, const std::string& name,
                                         create_failure& why);

// Opens what the index is written to for the ways `in_place` (the file judged, found again
// through the handle opened, and locked against other runs writing it in place: the open waits
// for them), `create_in_place` (made under its own name, exclusively, and locked alike) and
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

// Windows' own choices, kept apart so that unit tests reach what Wine cannot show.
// The \\?\ form of the full path `full`, which no MAX_PATH limit applies to: a drive's path
// gets \\?\ in front, a share's \\server\share\... becomes \\?\UNC\server\share\..., and a
// path already in the \\?\ form stays as it is.
[[nodiscard]] std::wstring long_path_form(const std::wstring& full);

// What a new file's access list is set with, from the old one's security descriptor control
// bits: the list, protected from the folder's inheritance where the old one was, open to it
// where it was not.
[[nodiscard]] unsigned long access_list_information(unsigned short control);
