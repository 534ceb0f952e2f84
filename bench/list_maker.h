// Reproducible map lists for the benchmarks: the same bytes on every run and host.
#pragma once

#include <cstdint>
#include <string>

// Appends names of `shortest` to `longest` bytes (letters, digits, underscores) with CR LF or
// LF line ends to `list` until it holds at least `size` bytes.
inline void make_list(std::string& list, std::size_t size, int shortest, int longest, bool crlf) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::uint32_t state = 2463534242u;  // xorshift32: fixed seed, fixed sequence
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    const auto span = static_cast<std::uint32_t>(longest - shortest + 1);
    while (list.size() < size) {
        const std::uint32_t length = static_cast<std::uint32_t>(shortest) + next() % span;
        for (std::uint32_t i = 0; i < length; ++i) {
            list += alphabet[next() % (sizeof alphabet - 1)];
        }
        list += crlf ? "\r\n" : "\n";
    }
}
