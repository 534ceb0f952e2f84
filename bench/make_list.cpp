// Writes a reproducible CR LF map list of at least BYTES bytes (names of 8 to 23 bytes).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "list_maker.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: make_list BYTES FILE\n", stderr);
        return 1;
    }
    const auto size = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10));
    std::string list;
    list.reserve(size + 32);
    make_list(list, size, 8, 23, true);
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr || std::fwrite(list.data(), 1, list.size(), out) != list.size() ||
        std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
