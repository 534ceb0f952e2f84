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

// Output gathers here and leaves in large writes: one stdio call per buffer, not per name.
constexpr std::size_t buffer_size = 64 * 1024;

struct out_buffer {
    std::FILE* file;
    unsigned char* data;  // buffer_size bytes
    std::size_t used;
    bool ok;  // false once a write to `file` failed
};

void flush(out_buffer& out) {
    if (out.used > 0 && std::fwrite(out.data, 1, out.used, out.file) != out.used) {
        out.ok = false;
    }
    out.used = 0;
}

void put(out_buffer& out, const unsigned char* bytes, std::size_t size) {
    if (size > buffer_size - out.used) {
        flush(out);
        if (size > buffer_size) {
            out.ok = std::fwrite(bytes, 1, size, out.file) == size && out.ok;
            return;
        }
    }
    std::memcpy(out.data + out.used, bytes, size);
    out.used += size;
}

void put_length(out_buffer& out, std::int32_t value) {
    unsigned char field[4];
    put_le32(field, static_cast<std::uint32_t>(value));
    put(out, field, sizeof field);
}

}  // namespace

bool write_map_index(const unsigned char* bytes, std::int32_t count, std::FILE* index,
                     std::int32_t size, std::FILE* echo) {
    unsigned char index_data[buffer_size];
    unsigned char echo_data[buffer_size];
    out_buffer index_out{index, index_data, 0, true};
    out_buffer echo_out{echo, echo_data, 0, true};
    const unsigned char line_feed = '\n';

    put_length(index_out, count);
    for (std::int32_t start = 0; start < size;) {
        const map_name name = next_map_name(bytes, start, size);
        const auto length = static_cast<std::size_t>(name.end - start);
        // The echo is text: it stops at the name's first zero byte.
        const void* zero = std::memchr(bytes + start, 0, length);
        const std::size_t shown =
            zero == nullptr ? length
                            : static_cast<std::size_t>(static_cast<const unsigned char*>(zero) -
                                                       (bytes + start));
        put(echo_out, bytes + start, shown);
        put(echo_out, &line_feed, 1);
        put_length(index_out, name.end - start);
        put(index_out, bytes + start, length);
        start = name.next;
    }
    flush(echo_out);
    flush(index_out);
    return index_out.ok && std::fflush(index) == 0;
}
