// Windows test helper: runs the command line written in the file FILE (UTF-8) exactly as it
// stands there, its standard handles inherited, and returns its exit code. A command line
// given to Wine in words would be quoted anew by Wine; one read from a file is not.
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "windows_process.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: launch_line FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string command(std::istreambuf_iterator<char>(in), {});
    // Wide, so that a letter outside the ANSI code page arrives as it is.
    const int size = static_cast<int>(command.size());
    std::wstring line(static_cast<std::size_t>(size) + 1, L'\0');
    line.resize(static_cast<std::size_t>(
        MultiByteToWideChar(CP_UTF8, 0, command.data(), size, line.data(), size + 1)));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (line.empty() || CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                       nullptr, &startup, &process) == 0) {
        std::fprintf(stderr, "cannot start: %s\n", command.c_str());
        return 127;
    }
    return exit_code_of(process);
}
