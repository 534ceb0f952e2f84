// The map index file format, and the writing pass that fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The index and the echo gather in buffers of this many bytes each and leave in writes of
// about this size: few enough calls that they cost nothing beside the copying (under Wine,
// 64 KiB and 1 MiB measure the same), and both buffers together half a megabyte.
constexpr std::size_t output_buffer_size = std::size_t{256} * 1024;

// The writing pass's working memory, its two output buffers: the caller's, so that a run
// finds out before it writes anything whether it has them (on the heap, not the stack).
constexpr std::size_t pass_buffers_size = 2 * output_buffer_size;

// The index's file, in the folder the tool runs in.
constexpr const char* index_file_name = "map_index";

// Writes `value` as 4 bytes, least significant first, whatever the host's byte order.
void put_le32(unsigned char out[4], std::uint32_t value);

// How the echo ends a name's line: LF, or CR LF for a stream in binary mode that must show
// what text mode would.
enum class echo_line_end { lf, cr_lf };

// Writing pass: writes the map index for `bytes[0, size)` to `index` (open for binary
// writing, empty): `count` as 4 bytes, then per name its length as 4 bytes and its bytes.
// Echoes every name on `echo` as text up to its first zero byte, followed by `line_end`.
// `count` must be what scan_map_list returned for the same buffer; `buffers` is
// pass_buffers_size bytes of scratch memory. Flushes `index` but leaves closing it to the
// caller. Returns false if any write to `index` failed, and then writes nothing after the
// failed write (no echo either), so that the system's error for it is the last; failed echo
// writes are not reported.
// Only reads `bytes`.
[[nodiscard]] bool write_map_index(const unsigned char* bytes, std::int32_t count, std::FILE* index,
                                   std::int32_t size, std::FILE* echo, unsigned char* buffers,
                                   echo_line_end line_end = echo_line_end::lf);
