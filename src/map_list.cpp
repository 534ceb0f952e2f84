// Line rules of a map list, and the counting pass over it.
#include "map_list.h"
#include "map_list_blocks.h"

namespace {

// Set bits of `bits`, without a library call where the processor has no popcount.
std::int32_t bit_count(bit_word bits) {
    constexpr bit_word all = ~bit_word{0};
    bits = bits - ((bits >> 1) & (all / 3));
    bits = (bits & (all / 15 * 3)) + ((bits >> 2) & (all / 15 * 3));
    bits = (bits + (bits >> 4)) & (all / 255 * 15);
    return static_cast<std::int32_t>((bits * (all / 255)) >> (word_bits - 8));
}

// Most lists end every line with CR LF or LF alone. In a stretch where every CR is followed
// by an LF, each CR ends a name and takes its LF along, so the stretch needs no walk from line
// end to line end: it ends one name per LF, plus one if its last byte is a CR (whose LF lies
// beyond it), less one if its first byte is an LF that a CR before it takes along. (A first
// byte CR that is taken along ends nothing, but then its LF does: the count holds.)
constexpr std::int32_t stretch_size = 16 * block_size;

// The number of LFs in `bytes[0, stretch_size)`, or -1 if a CR there is not followed by an
// LF. Reads one byte past the stretch.
std::int32_t plain_stretch_lfs(const unsigned char* bytes) {
#if defined(TARVOK_SSE2)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    // Each compare yields -1 per match, so subtracting it counts: at most 64 in any byte.
    // The LFs are counted one byte on, in `bytes[1, stretch_size]`, so that the same
    // compare serves both questions.
    __m128i lfs = _mm_setzero_si128();
    __m128i stray = _mm_setzero_si128();  // CRs with no LF after them
    for (std::int32_t block = 0; block < stretch_size; block += block_size) {
        for (std::int32_t i = block; i < block + block_size; i += 16) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 1));
            const __m128i lf_next = _mm_cmpeq_epi8(next, lf);
            lfs = _mm_sub_epi8(lfs, lf_next);
            stray = _mm_or_si128(stray, _mm_andnot_si128(lf_next, _mm_cmpeq_epi8(here, cr)));
        }
    }
    if (_mm_movemask_epi8(stray) != 0) {
        return -1;
    }
    const __m128i sums = _mm_sad_epu8(lfs, _mm_setzero_si128());
    const std::int32_t shifted = _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
    return shifted + (bytes[0] == '\n' ? 1 : 0) - (bytes[stretch_size] == '\n' ? 1 : 0);
#else
    (void)bytes;
    return -1;
#endif
}

// The walk from line end to line end over the blocks from `pos` up to `stop`: adds their
// line ends to `count`, and notes the last one in `last_end`. Returns the position after the
// last block walked.
[[gnu::always_inline]] inline std::int64_t walk_blocks(const unsigned char* bytes, std::int64_t pos,
                                                       std::int64_t stop, std::int32_t size,
                                                       bool& taken, std::int32_t& count,
                                                       std::int32_t& last_end) {
    for (; pos < stop; pos += block_size) {
        const auto at = static_cast<std::int32_t>(pos);
        const block_marks marks = marks_at(bytes, at, size, taken);
#pragma GCC unroll 2
        for (int word = 0; word < words_per_block; ++word) {
            const bit_word ends = word_of(marks.ends, word);
            if (ends != 0) {
                count += bit_count(ends);
                last_end = at + word * word_bits + (word_bits - 1) - std::countl_zero(ends);
            }
        }
    }
    return pos;
}

}  // namespace

std::int32_t scan_map_list(const unsigned char* bytes, std::int32_t size) {
    std::int32_t count = 0;
    std::int32_t last_end = -1;  // the last line end met by the walk, if any since a stretch
    bool taken = false;
    // A 64-bit position, which cannot overflow past the last block of the largest list.
    std::int64_t pos = 0;
    while (pos < size) {
        // A plain stretch needs a byte after it, and leaves a full block to the walk.
        if (size - pos > stretch_size + block_size) {
            const std::int32_t lfs = plain_stretch_lfs(bytes + pos);
            if (lfs >= 0) {
                const bool first_taken = taken && bytes[pos] == '\n';
                taken = bytes[pos + stretch_size - 1] == '\r';
                count += lfs + (taken ? 1 : 0) - (first_taken ? 1 : 0);
                // The walk after the stretch meets a full block: with no line end there,
                // that block holds name bytes, which form the final name.
                last_end = -1;
                pos += stretch_size;
                continue;
            }
        }
        const std::int64_t stop = pos + stretch_size < size ? pos + stretch_size : size;
        pos = walk_blocks(bytes, pos, stop, size, taken, count, last_end);
    }
    // Bytes after the last line end form the final name.
    const std::int32_t rest = last_end < 0 ? 0 : next_name_start(bytes, last_end, size);
    return rest < size ? count + 1 : count;
}
