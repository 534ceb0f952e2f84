// The map list's file and the echo's stream, as each system opens and readies them.
// Each system's own: posix/list.cpp, windows/list.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "failure.h"
#include "map_index.h"

// Opens the map list named by the tool's one argument (argv[1]) for binary reading. POSIX: a FIFO
// or a device without waiting for a writer, so that none can hold the run (the regular-file check
// follows); a regular file under another process's write lease waiting for the lease to break, as
// any reader does. Windows: the path comes from the wide command line, so that any name opens. A
// folder is no list on either. Null on failure, with `failed` saying why.
[[nodiscard]] std::FILE* open_list(const char* argument, failure& failed);

// The size in bytes of the regular file behind `file`, or -1 when it is no regular file
// (a directory, a pipe, a device) or cannot be measured.
[[nodiscard]] std::int64_t regular_file_size(std::FILE* file);

// Readies `block` (`size` bytes, about to be filled by the list's read) so that the read costs
// the system fewer page faults. POSIX: a hint that it may be backed by huge pages, hundreds of
// faults instead of hundreds of thousands, where the system has the hint and the block is
// large enough to gain. Windows: every page written once before the read.
void ready_list_block(void* block, std::size_t size);

// Readies standard output for the echo, and says how the echo must end its lines. Windows:
// binary mode and unbuffered, so that the echo leaves in the writing pass's own large writes,
// whole, instead of text mode's pieces of a few KiB; its lines then end in CR LF, as text
// mode would end them. A console stays in text mode (LF): older Windows fail console writes
// of more than about 64 KiB. POSIX: nothing to do; LF.
[[nodiscard]] echo_line_end begin_echo();

// Standard output as it was before begin_echo.
void end_echo();
