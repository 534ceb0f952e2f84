// How both passes find the line ends of map_list.h's rules, 64 bytes at a time: the block
// marking that the counting pass (map_list.cpp) and the writing pass (map_index.cpp) share.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

// SSE2 finds line ends sixteen bytes a compare; TARVOK_PORTABLE_SCAN keeps to the byte after
// byte walk, as on processors without SSE2.
#if defined(__SSE2__) && !defined(TARVOK_PORTABLE_SCAN)
#define TARVOK_SSE2 1
#include <emmintrin.h>
#endif

// Both passes find line ends 64 bytes at a time, through the functions below; the counting
// pass counts regular stretches without finding each line end (map_list.cpp).
constexpr std::int32_t block_size = 64;

// A block's bits are walked a machine word at a time: one word on a 64-bit processor, two on
// a 32-bit one, where each 64-bit step would take a pair of instructions and counting a 64-bit
// word's zeros a library call. Loops over the words are unrolled, so that each word is a
// register of its own.
#if UINTPTR_MAX > 0xFFFFFFFFu
using bit_word = std::uint64_t;
#else
using bit_word = std::uint32_t;
#endif
constexpr int word_bits = std::numeric_limits<bit_word>::digits;
constexpr int words_per_block = block_size / word_bits;

// What a block of the list holds: bit i stands for byte i of the block.
struct block_marks {
    std::uint64_t ends;  // bytes that end a name
    bool zero;           // whether any byte is zero
};

// Word `word` (< words_per_block) of a block's bits: bit i of it stands for byte
// word * word_bits + i of the block.
inline bit_word word_of(std::uint64_t bits, int word) {
    return static_cast<bit_word>(bits >> (word * word_bits));
}

// Line ends of the 64 bytes at `block`, one byte after the other. `taken` says whether byte 0
// is the byte a CR at the end of the previous block takes along; on return it says the same
// of the next block.
inline block_marks mark_bytewise(const unsigned char* block, bool& taken) {
    block_marks marks{0, false};
    for (int i = 0; i < block_size; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        marks.zero = marks.zero || block[i] == 0;
        if (taken) {
            taken = false;
        } else if (block[i] == '\r') {
            marks.ends |= bit;
            taken = true;
        } else if (block[i] == '\n') {
            marks.ends |= bit;
        }
    }
    return marks;
}

// Whether any CR in `cr` (a block's CRs, a bit a byte) comes right after another.
inline bool cr_after_cr(std::uint64_t cr) {
#if UINTPTR_MAX > 0xFFFFFFFFu
    return (cr & (cr << 1)) != 0;
#else
    // In halves: a 64-bit shift takes a 32-bit processor three steps.
    const auto low = static_cast<std::uint32_t>(cr);
    const auto high = static_cast<std::uint32_t>(cr >> 32);
    return ((low & (low << 1)) | (high & ((high << 1) | (low >> 31)))) != 0;
#endif
}

// The same, sixteen bytes a compare where SSE2 is there. Only a CR right after a CR needs the
// byte after byte walk: there the first CR decides whether the second ends anything.
inline block_marks mark_block(const unsigned char* block, bool& taken) {
#if defined(TARVOK_SSE2)
    const __m128i quarters[4] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 32)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 48))};
    const auto equal = [&quarters](char value) {
        const __m128i wanted = _mm_set1_epi8(value);
        const auto found = [&quarters, wanted](int q) {
            return static_cast<std::uint32_t>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(quarters[q], wanted)));
        };
        // Joined in 32-bit halves, which a 32-bit processor holds in a register each.
        const std::uint32_t low = found(0) | found(1) << 16;
        const std::uint32_t high = found(2) | found(3) << 16;
        return std::uint64_t{high} << 32 | low;
    };
    const std::uint64_t cr = equal('\r');
    if (!cr_after_cr(cr)) {
        const std::uint64_t first = taken ? 1u : 0u;
        const std::uint64_t cr_ends = cr & ~first;
        taken = (cr_ends >> 63) != 0;
        // Whether the block holds a zero byte at all, from its smallest byte.
        const __m128i least = _mm_min_epu8(_mm_min_epu8(quarters[0], quarters[1]),
                                           _mm_min_epu8(quarters[2], quarters[3]));
        const bool zero = _mm_movemask_epi8(_mm_cmpeq_epi8(least, _mm_setzero_si128())) != 0;
        return {(cr | equal('\n')) & ~((cr_ends << 1) | first), zero};
    }
#endif
    return mark_bytewise(block, taken);
}

// The marks of the block at `pos` (< size), the last one of which may be short: it is read
// from a copy padded with bytes that end nothing. Only reads `bytes[pos, size)`.
inline block_marks marks_at(const unsigned char* bytes, std::int32_t pos, std::int32_t size,
                            bool& taken) {
    if (size - pos >= block_size) {
        return mark_block(bytes + pos, taken);
    }
    unsigned char last[block_size];
    std::memset(last, ' ', sizeof last);
    std::memcpy(last, bytes + pos, static_cast<std::size_t>(size - pos));
    return mark_block(last, taken);
}

// Where the name after the one that the line end at `end` closes starts: at most `size`.
inline std::int32_t next_name_start(const unsigned char* bytes, std::int32_t end,
                                    std::int32_t size) {
    if (bytes[end] == '\n' || end + 1 == size) {
        return end + 1;
    }
    return end + 2;  // CR takes the next byte along
}
