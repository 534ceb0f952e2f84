// Line rules of a map list, and the counting pass over it.
#pragma once

#include <cstdint>

// Where one map name ends and where the name after it starts.
struct map_name {
    std::int32_t end;   // one past the name's last byte: its line end, or the buffer's size
    std::int32_t next;  // start of the following name; at most the buffer's size
};

// The line rules, the one place that defines them: the name that starts at `start`
// (0 <= start < size) runs up to the first CR or LF. A CR takes the byte after it along
// as part of the line end, whatever that byte is; a bare LF ends the name by itself.
// Without a line end the name runs to the end of the buffer. Only reads `bytes`.
[[nodiscard]] map_name next_map_name(const unsigned char* bytes, std::int32_t start,
                                     std::int32_t size);

// Counting pass: the number of map names in `bytes[0, size)`. Only reads the buffer.
[[nodiscard]] std::int32_t scan_map_list(const unsigned char* bytes, std::int32_t size);
