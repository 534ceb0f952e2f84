// Line rules of a map list, and the counting pass over it.
#pragma once

#include <cstdint>

// Counting pass: the number of map names in `bytes[0, size)`. Only reads the buffer.
//
// The line rules, which the writing pass applies too: a CR or an LF ends a map name. A CR
// takes the byte after it along as part of its line end, whatever that byte is, so that byte
// ends nothing. A name runs from the start of its line up to its line end; bytes after the
// last line end form a final name. (Both passes find the line ends a block at a time:
// map_list_blocks.h.)
[[nodiscard]] std::int32_t scan_map_list(const unsigned char* bytes, std::int32_t size);
