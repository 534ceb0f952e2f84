// Windows test helper: runs the command line after its own first two words, first making the
// file named by the first word, with PID replaced by the new process's id, as a killed run
// of that id would have left it; returns the command's exit code.
#include <windows.h>

#include <cstdio>
#include <string>

#include "windows_process.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: launch_with_leftover NAME_WITH_PID COMMAND...\n");
        return 2;
    }
    std::string command = skip_word(skip_word(GetCommandLineA()));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                       nullptr, &startup, &process) == 0) {
        std::fprintf(stderr, "cannot start: %s\n", command.c_str());
        return 127;
    }
    std::string name = argv[1];
    name.replace(name.find("PID"), 3, std::to_string(process.dwProcessId));
    std::FILE* leftover = std::fopen(name.c_str(), "wb");
    if (leftover != nullptr) {
        std::fputs("leftover", leftover);
        std::fclose(leftover);
    }
    ResumeThread(process.hThread);
    return exit_code_of(process);
}
