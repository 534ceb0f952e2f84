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
constexpr std::size_t buffer_size = output_buffer_size;

struct out_buffer {
    std::FILE* file;
    unsigned char* data;  // buffer_size bytes
    std::size_t used;
    bool ok;  // false once a write to `file` failed
};

// Once a write has failed, the rest is dropped: the stream is lost either way.
void flush(out_buffer& out) {
    if (out.used > 0 && out.ok) {
        out.ok = std::fwrite(out.data, 1, out.used, out.file) == out.used;
    }
    out.used = 0;
}

void put(out_buffer& out, const unsigned char* bytes, std::size_t size) {
    if (size > buffer_size - out.used) {
        flush(out);
        if (size > buffer_size) {
            out.ok = out.ok && std::fwrite(bytes, 1, size, out.file) == size;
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

// Names up to this long, with this many list bytes readable from their start, are copied
// whole in one fixed-size move; what comes next overwrites the bytes past the name.
constexpr std::size_t short_name = 32;

// Room each buffer keeps free while the names that end in one block go in: a block ends 64
// names at most, and a short one takes 4 + 32 bytes of the index and 33 of the echo (34 with
// CR LF).
constexpr std::size_t block_room = block_size * (4 + short_name);

// Record and echo of a name, the long way round. Kept out of line: the writing pass's loop
// runs faster with fewer values to hold.
[[gnu::noinline]] void put_record(out_buffer& index, out_buffer& echo, const unsigned char* name,
                                  std::size_t length, std::size_t shown, bool crlf) {
    const unsigned char line_end[] = {'\r', '\n'};
    put(echo, name, shown);
    put(echo, crlf ? line_end : line_end + 1, crlf ? 2 : 1);
    put_length(index, static_cast<std::int32_t>(length));
    put(index, name, length);
}

// The echo is text: it shows a name up to its first zero byte.
std::size_t shown_length(const unsigned char* name, std::size_t length) {
    const void* zero = std::memchr(name, 0, length);
    return zero == nullptr
               ? length
               : static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - name);
}

// The writing pass, its echo's line end CR LF or LF: chosen once, so that a name costs the
// same either way. Out of line: with both ways inlined into write_map_index the loop takes
// about 2% more instructions.
template <bool crlf>
[[gnu::noinline]] bool write_pass(const unsigned char* bytes, std::int32_t count, std::FILE* index,
                                  std::int32_t size, std::FILE* echo, unsigned char* buffers) {
    unsigned char* const index_data = buffers;
    unsigned char* const echo_data = buffers + buffer_size;
    out_buffer index_out{index, index_data, 0, true};
    out_buffer echo_out{echo, echo_data, 0, true};
    put_length(index_out, count);
    // The quick way writes through these cursors, which stand for the buffers' `used` from
    // block to block: kept in locals, they cannot be taken to change with the copies, and
    // they cost no loads and stores a block. The long way syncs them before and after.
    unsigned char* index_at = index_data + index_out.used;
    unsigned char* echo_at = echo_data;
    unsigned char* const index_full = index_data + (buffer_size - block_room);
    unsigned char* const echo_full = echo_data + (buffer_size - block_room);
    const unsigned char* name = bytes;  // the current name's first byte
    std::int64_t zero_block_end = 0;    // end of the latest block that holds a zero byte
    // Only a name that reaches into a block with a zero byte can hold one.
    const auto shown_of = [&zero_block_end, bytes](const unsigned char* from, std::size_t length) {
        return zero_block_end > from - bytes ? shown_length(from, length) : length;
    };
    bool zero_before = false;  // whether the block before holds a zero byte
    bool taken = false;
    // Counted in blocks: a position stepped past the last block of the largest list would
    // overflow.
    const std::int32_t blocks = size / block_size + (size % block_size != 0 ? 1 : 0);
    for (std::int32_t block = 0; block < blocks; ++block) {
        const std::int32_t pos = block * block_size;
        const block_marks marks = marks_at(bytes, pos, size, taken);
        // A short name that ends in this block lies in it and the block before: with no zero
        // byte there and a short name's worth of list after it, it can take the quick way.
        const bool quick = !marks.zero && !zero_before &&
                           size - pos >= block_size + static_cast<std::int32_t>(short_name);
        zero_before = marks.zero;
        if (marks.zero) {
            zero_block_end = std::int64_t{pos} + block_size;
        }
        if (marks.ends == 0) {
            continue;
        }
        if (!quick) {
            index_out.used = static_cast<std::size_t>(index_at - index_data);
            echo_out.used = static_cast<std::size_t>(echo_at - echo_data);
#pragma GCC unroll 2
            for (int word = 0; word < words_per_block; ++word) {
                for (bit_word bits = word_of(marks.ends, word); bits != 0; bits &= bits - 1) {
                    const std::int32_t end = pos + word * word_bits + std::countr_zero(bits);
                    const auto length = static_cast<std::size_t>(bytes + end - name);
                    put_record(index_out, echo_out, name, length, shown_of(name, length), crlf);
                    name = bytes + next_name_start(bytes, end, size);
                }
            }
            index_at = index_data + index_out.used;
            echo_at = echo_data + echo_out.used;
            continue;
        }
        if (index_at > index_full || echo_at > echo_full) {
            index_out.used = static_cast<std::size_t>(index_at - index_data);
            echo_out.used = static_cast<std::size_t>(echo_at - echo_data);
            flush(index_out);
            flush(echo_out);
            index_at = index_data;
            echo_at = echo_data;
        }
        // Pointers rather than positions: fewer steps a name.
        const unsigned char* const block_bytes = bytes + pos;
#pragma GCC unroll 2
        for (int word = 0; word < words_per_block; ++word) {
            const unsigned char* const word_bytes =
                block_bytes + static_cast<std::ptrdiff_t>(word) * word_bits;
            for (bit_word bits = word_of(marks.ends, word); bits != 0; bits &= bits - 1) {
                const unsigned char* const end = word_bytes + std::countr_zero(bits);
                const auto length = static_cast<std::size_t>(end - name);
                // The record's length goes in first, whatever way the name takes: there is room.
                put_le32(index_at, static_cast<std::uint32_t>(length));
                if (length <= short_name) [[likely]] {
                    // The echo copies the index's copy: as far as the compiler knows, the first
                    // copy could have changed the list.
                    std::memcpy(index_at + 4, name, short_name);
                    std::memcpy(echo_at, index_at + 4, short_name);
                    index_at += 4 + length;
                    if constexpr (crlf) {
                        echo_at[length] = '\r';
                        echo_at[length + 1] = '\n';
                        echo_at += length + 2;
                    } else {
                        echo_at[length] = '\n';
                        echo_at += length + 1;
                    }
                } else {
                    index_out.used = static_cast<std::size_t>(index_at - index_data);
                    echo_out.used = static_cast<std::size_t>(echo_at - echo_data);
                    put_record(index_out, echo_out, name, length, shown_of(name, length), crlf);
                    // Room again for the rest of the block's names.
                    if (buffer_size - index_out.used < block_room ||
                        buffer_size - echo_out.used < block_room) {
                        flush(index_out);
                        flush(echo_out);
                    }
                    index_at = index_data + index_out.used;
                    echo_at = echo_data + echo_out.used;
                }
                // Far from the list's end, a CR always has a byte to take along.
                name = end + (*end == '\r' ? 2 : 1);
            }
        }
    }
    index_out.used = static_cast<std::size_t>(index_at - index_data);
    echo_out.used = static_cast<std::size_t>(echo_at - echo_data);
    if (name < bytes + size) {
        const auto length = static_cast<std::size_t>(bytes + size - name);
        put_record(index_out, echo_out, name, length, shown_of(name, length), crlf);
    }
    flush(echo_out);
    flush(index_out);
    return index_out.ok && std::fflush(index) == 0;
}

}  // namespace

bool write_map_index(const unsigned char* bytes, std::int32_t count, std::FILE* index,
                     std::int32_t size, std::FILE* echo, unsigned char* buffers, bool echo_crlf) {
    return echo_crlf ? write_pass<true>(bytes, count, index, size, echo, buffers)
                     : write_pass<false>(bytes, count, index, size, echo, buffers);
}
