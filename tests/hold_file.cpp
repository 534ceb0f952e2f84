// Windows test helper: as a scanner, an indexer or a reader does, opens the first file whose
// name matches PATTERN (waiting up to 20 s for one to appear) without sharing deletion, holds
// it MS milliseconds and lets go. It shares reading and writing, or with a third word "read"
// only reading, as a game reads its index; with "delete" it shares all and deletes the file,
// which stays pending deletion until it lets go, as where a program deletes a file that a
// scanner holds. Prints "held" or "refused" once it tried, and exits 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const std::string mode = argc == 4 ? argv[3] : "";
    if ((argc != 3 && argc != 4) || (argc == 4 && mode != "read" && mode != "delete")) {
        std::fprintf(stderr, "usage: hold_file PATTERN MS [read|delete]\n");
        return 2;
    }
    const bool deletes = mode == "delete";
    const DWORD sharing = mode == "read" ? FILE_SHARE_READ
                          : deletes      ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                                         : FILE_SHARE_READ | FILE_SHARE_WRITE;
    const std::string pattern = argv[1];
    const DWORD hold_ms = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    for (int waited = 0; waited < 20000; ++waited) {
        WIN32_FIND_DATAA found{};
        const HANDLE search = FindFirstFileA(pattern.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            Sleep(1);
            continue;
        }
        FindClose(search);
        const HANDLE held = CreateFileA(found.cFileName, GENERIC_READ | (deletes ? DELETE : 0),
                                        sharing, nullptr, OPEN_EXISTING, 0, nullptr);
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        const bool refused =
            held == INVALID_HANDLE_VALUE ||
            (deletes && SetFileInformationByHandle(held, FileDispositionInfo, &disposition,
                                                   sizeof disposition) == 0);
        std::printf(refused ? "refused\n" : "held\n");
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
