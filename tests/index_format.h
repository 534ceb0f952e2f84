// The map index format as the tests spell it out, for both test programs: each integer 4
// bytes, least significant first; the count, then each name's length and bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline std::string le32(std::uint32_t value) {
    std::string field;
    for (int shift = 0; shift < 32; shift += 8) {
        field += static_cast<char>((value >> shift) & 0xFFu);
    }
    return field;
}

// The index the format prescribes for these names.
inline std::string index_of(const std::vector<std::string>& names) {
    std::string index = le32(static_cast<std::uint32_t>(names.size()));
    for (const std::string& name : names) {
        index += le32(static_cast<std::uint32_t>(name.size())) + name;
    }
    return index;
}
