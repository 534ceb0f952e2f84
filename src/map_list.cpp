// Line rules of a map list, and the counting pass over it.
#include "map_list.h"

namespace {

// Set bits of `bits`, without a library call where the processor has no popcount.
std::int32_t bit_count(std::uint64_t bits) {
    bits = bits - ((bits >> 1) & 0x5555555555555555u);
    bits = (bits & 0x3333333333333333u) + ((bits >> 2) & 0x3333333333333333u);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<std::int32_t>((bits * 0x0101010101010101u) >> 56);
}

}  // namespace

std::int32_t scan_map_list(const unsigned char* bytes, std::int32_t size) {
    std::int32_t count = 0;
    std::int32_t last_end = -1;
    bool taken = false;
    // A 64-bit step, which cannot overflow past the last block of the largest list.
    for (std::int64_t block = 0; block < size; block += block_size) {
        const auto pos = static_cast<std::int32_t>(block);
        const block_marks marks = marks_at(bytes, pos, size, taken);
        if (marks.ends != 0) {
            count += bit_count(marks.ends);
            last_end = pos + (block_size - 1) - std::countl_zero(marks.ends);
        }
    }
    // Bytes after the last line end form the final name.
    const std::int32_t rest = last_end < 0 ? 0 : next_name_start(bytes, last_end, size);
    return rest < size ? count + 1 : count;
}
