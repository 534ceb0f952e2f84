// Line rules of a map list, and the counting pass over it.
#include "map_list.h"

map_name next_map_name(const unsigned char* bytes, std::int32_t start, std::int32_t size) {
    for (std::int32_t pos = start; pos < size; ++pos) {
        if (bytes[pos] == '\n') {
            return {pos, pos + 1};
        }
        if (bytes[pos] == '\r') {
            // CR takes the next byte along; a CR in the last byte ends the buffer.
            return {pos, pos + 1 < size ? pos + 2 : size};
        }
    }
    return {size, size};
}

std::int32_t scan_map_list(const unsigned char* bytes, std::int32_t size) {
    std::int32_t count = 0;
    for (std::int32_t start = 0; start < size; start = next_map_name(bytes, start, size).next) {
        ++count;
    }
    return count;
}
