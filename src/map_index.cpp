// The map index file format, and the writing pass that fills it.
#include "map_index.h"

#include <cstring>

#include "map_list.h"

void put_le32(unsigned char out[4], std::uint32_t value) {
    out[0] = static_cast<unsigned char>(value & 0xFFu);
    out[1] = static_cast<unsigned char>((value >> 8) & 0xFFu);
    out[2] = static_cast<unsigned char>((value >> 16) & 0xFFu);
    out[3] = static_cast<unsigned char>((value >> 24) & 0xFFu);
}

namespace {

bool write_le32(std::FILE* out, std::int32_t value) {
    unsigned char field[4];
    put_le32(field, static_cast<std::uint32_t>(value));
    return std::fwrite(field, 1, sizeof field, out) == sizeof field;
}

}  // namespace

bool write_map_index(const unsigned char* bytes, std::int32_t count, std::FILE* index,
                     std::int32_t size, std::FILE* echo) {
    bool ok = write_le32(index, count);
    for (std::int32_t start = 0; start < size;) {
        const map_name name = next_map_name(bytes, start, size);
        const std::int32_t length = name.end - start;
        const auto bytes_length = static_cast<std::size_t>(length);
        // The echo is text: it stops at the name's first zero byte.
        const void* zero = std::memchr(bytes + start, 0, bytes_length);
        const std::size_t shown =
            zero == nullptr ? bytes_length
                            : static_cast<std::size_t>(static_cast<const unsigned char*>(zero) -
                                                       (bytes + start));
        std::fwrite(bytes + start, 1, shown, echo);
        std::fputc('\n', echo);
        ok = write_le32(index, length) && ok;
        ok = std::fwrite(bytes + start, 1, bytes_length, index) == bytes_length && ok;
        start = name.next;
    }
    return std::fflush(index) == 0 && ok;
}
