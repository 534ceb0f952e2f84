// Windows test helper: as a scanner, an indexer or a reader does, opens the first file whose
// name matches PATTERN (waiting up to 20 s for one to appear) without sharing deletion, holds
// it MS milliseconds and lets go. It shares reading and writing, or with a third word "read"
// only reading, as a game reads its index. Prints "held" or "refused" once it tried, and
// exits 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "read")) {
        std::fprintf(stderr, "usage: hold_file PATTERN MS [read]\n");
        return 2;
    }
    const DWORD sharing = argc == 4 ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
    const std::string pattern = argv[1];
    const DWORD hold_ms = static_cast<DWORD>(std::atoi(argv[2]));
    for (int waited = 0; waited < 20000; ++waited) {
        WIN32_FIND_DATAA found{};
        const HANDLE search = FindFirstFileA(pattern.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            Sleep(1);
            continue;
        }
        FindClose(search);
        const HANDLE held =
            CreateFileA(found.cFileName, GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
        std::printf(held == INVALID_HANDLE_VALUE ? "refused\n" : "held\n");
        std::fflush(stdout);
        if (held != INVALID_HANDLE_VALUE) {
            Sleep(hold_ms);
            CloseHandle(held);
        }
        return 0;
    }
    std::printf("none\n");
    return 0;
}
