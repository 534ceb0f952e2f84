// Windows test helper: as a scanner, an indexer or a reader does, opens the first file whose
// name matches PATTERN (waiting up to 20 s for one to appear) without sharing deletion, holds
// it MS milliseconds and lets go. Prints "held" or "refused" once it tried, and exits 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: hold_file PATTERN MS\n");
        return 2;
    }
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
            CreateFileA(found.cFileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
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
