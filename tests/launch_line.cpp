// Windows test helper: runs the command line written in the file FILE exactly as it stands
// there, its standard handles inherited, and returns its exit code. A command line given to
// Wine in words would be quoted anew by Wine; one read from a file is not.
#include <windows.h>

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
    std::string command(std::istreambuf_iterator<char>(in), {});
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (command.empty() || CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                                          nullptr, nullptr, &startup, &process) == 0) {
        std::fprintf(stderr, "cannot start: %s\n", command.c_str());
        return 127;
    }
    return exit_code_of(process);
}
