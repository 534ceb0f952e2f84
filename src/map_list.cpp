// Line rules of a map list, and the counting pass over it.
#include "map_list.h"

std::int32_t scan_map_list(const unsigned char* bytes, std::int32_t size) {
    std::int32_t count = 0;
    for (std::int32_t start = 0; start < size; start = next_map_name(bytes, start, size).next) {
        ++count;
    }
    return count;
}
