// The map index file format, and the writing pass that fills it.
#include "map_index.h"

#include <cstring>

#include "map_list_blocks.h"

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
    bool ok;            // false once a write to `file` failed
    const bool* after;  // the echo: the index's `ok`, which its writes wait on; else null
};

// Whether `out` may still write: not once one of its writes failed, since the stream is lost
// either way; the echo not once the index's did, so that the index's failing write is the
// run's last call and its error the one the caller reads.
bool writes_on(const out_buffer& out) { return out.ok && (out.after == nullptr || *out.after); }

void flush(out_buffer& out) {
    if (out.used > 0 && writes_on(out)) {
        out.ok = std::fwrite(out.data, 1, out.used, out.file) == out.used;
    }
    out.used = 0;
}

void append(out_buffer& out, const unsigned char* bytes, std::size_t size) {
    if (size > buffer_size - out.used) {
        flush(out);
        if (size > buffer_size) {
            out.ok = writes_on(out) && std::fwrite(bytes, 1, size, out.file) == size;
            return;
        }
    }
    std::memcpy(out.data + out.used, bytes, size);
    out.used += size;
}

void put_length(out_buffer& out, std::int32_t value) {
    unsigned char field[4];
    put_le32(field, static_cast<std::uint32_t>(value));
    append(out, field, sizeof field);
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
    append(echo, name, shown);
    append(echo, crlf ? line_end : line_end + 1, crlf ? 2 : 1);
    put_length(index, static_cast<std::int32_t>(length));
    append(index, name, length);
}

// The echo is text: it shows a name up to its first zero byte.
std::size_t shown_length(const unsigned char* name, std::size_t length) {
    const void* zero = std::memchr(name, 0, length);
    return zero == nullptr
               ? length
               : static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - name);
}

// Where the quick way writes next in the index's and the echo's buffers: the buffers' `used`,
// as pointers kept in locals of the pass. In locals they stay in registers from block to
// block, and cannot be taken to change with the copies; the buffers themselves are written
// back only where the long way takes over (store_heads), and read again after it (load_heads).
struct write_heads {
    unsigned char* index_at;
    unsigned char* echo_at;
};

// What the long way works with: the buffers, and what it needs of the list.
struct pass_state {
    out_buffer index;
    out_buffer echo;
    const unsigned char* bytes;  // the list
    std::int32_t size;
    std::int64_t zero_block_end;  // end of the latest block that holds a zero byte
};

void store_heads(write_heads at, pass_state& state) {
    state.index.used = static_cast<std::size_t>(at.index_at - state.index.data);
    state.echo.used = static_cast<std::size_t>(at.echo_at - state.echo.data);
}

write_heads load_heads(const pass_state& state) {
    return {state.index.data + state.index.used, state.echo.data + state.echo.used};
}

// Record and echo of the name [name, name + length) the long way, through the buffers. Only
// a name that reaches into a block with a zero byte can hold one.
template <bool crlf>
void put_name(pass_state& state, const unsigned char* name, std::size_t length) {
    const bool may_hold_zero = state.zero_block_end > name - state.bytes;
    put_record(state.index, state.echo, name, length,
               may_hold_zero ? shown_length(name, length) : length, crlf);
}

// The long way through a block: every name that ends in it, through the buffers, each line
// end found again by the line rules. For blocks with a zero byte near them, or near the
// list's end. Returns where the next name starts.
template <bool crlf>
[[gnu::noinline]] const unsigned char* long_block(pass_state& state, std::int32_t pos,
                                                  block_marks marks, const unsigned char* name) {
#pragma GCC unroll 2
    for (int word = 0; word < words_per_block; ++word) {
        for (bit_word bits = word_of(marks.ends, word); bits != 0; bits &= bits - 1) {
            const std::int32_t end = pos + word * word_bits + std::countr_zero(bits);
            put_name<crlf>(state, name, static_cast<std::size_t>(state.bytes + end - name));
            name = state.bytes + next_name_start(state.bytes, end, state.size);
        }
    }
    return name;
}

// A name too long for the quick way's fixed-size move, in a block the quick way takes; then
// room again in both buffers for the rest of the block's names.
template <bool crlf>
[[gnu::noinline]] void long_name(pass_state& state, const unsigned char* name, std::size_t length) {
    put_name<crlf>(state, name, length);
    if (buffer_size - state.index.used < block_room || buffer_size - state.echo.used < block_room) {
        flush(state.index);
        flush(state.echo);
    }
}

// Both buffers emptied, so that a block's names fit.
[[gnu::noinline]] void make_room(pass_state& state) {
    flush(state.index);
    flush(state.echo);
}

// The quick way through a block: the block and the one before it hold no zero byte, a short
// name's worth of list follows it, and each buffer has room for all of its names. A short
// name is copied in one fixed-size move, whatever its length; a longer one goes the long state.
// Returns where the next name starts.
template <bool crlf>
[[gnu::always_inline]] inline const unsigned char* quick_block(write_heads& at, pass_state& state,
                                                               const unsigned char* block_bytes,
                                                               block_marks marks,
                                                               const unsigned char* name) {
#pragma GCC unroll 2
    for (int word = 0; word < words_per_block; ++word) {
        const unsigned char* const word_bytes =
            block_bytes + static_cast<std::ptrdiff_t>(word) * word_bits;
        for (bit_word bits = word_of(marks.ends, word); bits != 0; bits &= bits - 1) {
            const unsigned char* const end = word_bytes + std::countr_zero(bits);
            const auto length = static_cast<std::size_t>(end - name);
            // The record's length goes in first, whatever way the name takes: there is room.
            put_le32(at.index_at, static_cast<std::uint32_t>(length));
            if (length <= short_name) [[likely]] {
                // The echo copies the index's copy: as far as the compiler knows, the first
                // copy could have changed the list.
                std::memcpy(at.index_at + 4, name, short_name);
                std::memcpy(at.echo_at, at.index_at + 4, short_name);
                at.index_at += 4 + length;
                if constexpr (crlf) {
                    at.echo_at[length] = '\r';
                    at.echo_at[length + 1] = '\n';
                    at.echo_at += length + 2;
                } else {
                    at.echo_at[length] = '\n';
                    at.echo_at += length + 1;
                }
            } else {
                // Out of line, through the buffers: the heads go with it and come back.
                store_heads(at, state);
                long_name<crlf>(state, name, length);
                at = load_heads(state);
            }
            // Far from the list's end, a CR always has a byte to take along.
            name = end + (*end == '\r' ? 2 : 1);
        }
    }
    return name;
}

// The writing pass, its echo's line end CR LF or LF: chosen once, so that a name costs the
// same either way: the count, then the blocks one by one, each the quick way or the long way,
// then the final name. Out of line: with both ways inlined into write_map_index the loop
// takes about 2% more instructions.
template <bool crlf>
[[gnu::noinline]] bool write_pass(const unsigned char* bytes, std::int32_t count, std::FILE* index,
                                  std::int32_t size, std::FILE* echo, unsigned char* buffers) {
    unsigned char* const index_data = buffers;
    unsigned char* const echo_data = buffers + buffer_size;
    pass_state state{
        {index, index_data, 0, true, nullptr}, {echo, echo_data, 0, true, nullptr}, bytes, size, 0};
    state.echo.after = &state.index.ok;
    put_length(state.index, count);
    write_heads at = load_heads(state);
    unsigned char* const index_full = state.index.data + (buffer_size - block_room);
    unsigned char* const echo_full = state.echo.data + (buffer_size - block_room);
    const unsigned char* name = bytes;  // the current name's first byte
    bool zero_before = false;           // whether the block before holds a zero byte
    bool taken = false;
    // Counted in blocks: a position stepped past the last block of the largest list would
    // overflow.
    const std::int32_t blocks = size / block_size + (size % block_size != 0 ? 1 : 0);
    for (std::int32_t block = 0; block < blocks; ++block) {
        const std::int32_t pos = block * block_size;
        const block_marks marks = marks_at(bytes, pos, size, taken);
        // A short name that ends in this block lies in it and the block before.
        const bool quick = !marks.zero && !zero_before &&
                           size - pos >= block_size + static_cast<std::int32_t>(short_name);
        zero_before = marks.zero;
        if (marks.zero) {
            state.zero_block_end = std::int64_t{pos} + block_size;
        }
        if (marks.ends == 0) {
            continue;
        }
        if (!quick) {
            store_heads(at, state);
            name = long_block<crlf>(state, pos, marks, name);
            at = load_heads(state);
            continue;
        }
        if (at.index_at > index_full || at.echo_at > echo_full) {
            store_heads(at, state);
            make_room(state);
            at = load_heads(state);
        }
        name = quick_block<crlf>(at, state, bytes + pos, marks, name);
    }
    store_heads(at, state);
    if (name < bytes + size) {
        put_name<crlf>(state, name, static_cast<std::size_t>(bytes + size - name));
    }
    flush(state.echo);
    flush(state.index);
    return state.index.ok && std::fflush(index) == 0;
}

}  // namespace

bool write_map_index(const unsigned char* bytes, std::int32_t count, std::FILE* index,
                     std::int32_t size, std::FILE* echo, unsigned char* buffers,
                     echo_line_end line_end) {
    return line_end == echo_line_end::cr_lf
               ? write_pass<true>(bytes, count, index, size, echo, buffers)
               : write_pass<false>(bytes, count, index, size, echo, buffers);
}
