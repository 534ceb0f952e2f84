// Line rules of a map list, and the counting pass over it.
#pragma once

#include <cstdint>

#if defined(__SSE2__) && defined(__GNUC__)
#include <emmintrin.h>
#define TARVOK_SSE2 1
#endif

// Where one map name ends and where the name after it starts.
struct map_name {
    std::int32_t end;   // one past the name's last byte: its line end, or the buffer's size
    std::int32_t next;  // start of the following name; at most the buffer's size
};

// The name whose line end is the CR or LF at `pos`.
inline map_name name_ending_at(const unsigned char* bytes, std::int32_t pos, std::int32_t size) {
    if (bytes[pos] == '\n') {
        return {pos, pos + 1};
    }
    // CR takes the next byte along; a CR in the last byte ends the buffer.
    return {pos, pos + 1 < size ? pos + 2 : size};
}

// The line rules, the one place that defines them: the name that starts at `start`
// (0 <= start < size) runs up to the first CR or LF. A CR takes the byte after it along
// as part of the line end, whatever that byte is; a bare LF ends the name by itself.
// Without a line end the name runs to the end of the buffer. Only reads `bytes[start, size)`.
// Inline: both passes call it once per name.
inline map_name next_map_name(const unsigned char* bytes, std::int32_t start, std::int32_t size) {
    std::int32_t pos = start;
#ifdef TARVOK_SSE2
    // Sixteen bytes at a time while sixteen remain; the byte loop below takes the rest.
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; size - pos >= 16; pos += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
        const int ends =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, cr), _mm_cmpeq_epi8(block, lf)));
        if (ends != 0) {
            return name_ending_at(bytes, pos + __builtin_ctz(static_cast<unsigned>(ends)), size);
        }
    }
#endif
    for (; pos < size; ++pos) {
        if (bytes[pos] == '\r' || bytes[pos] == '\n') {
            return name_ending_at(bytes, pos, size);
        }
    }
    return {size, size};
}

// Counting pass: the number of map names in `bytes[0, size)`. Only reads the buffer.
[[nodiscard]] std::int32_t scan_map_list(const unsigned char* bytes, std::int32_t size);
