// Windows test helper: runs the command line after its own first word with no standard handles
// at all, as a service or a scheduler may start a console program, and returns its exit code.
#include <windows.h>

#include <cstdio>
#include <string>

#include "windows_process.h"

int main() {
    // The rest of this program's own command line, quoted as it came.
    std::string command = skip_word(GetCommandLineA());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = nullptr;
    startup.hStdError = nullptr;
    PROCESS_INFORMATION process{};
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &process) == 0) {
        std::fprintf(stderr, "cannot start: %s\n", command.c_str());
        return 127;
    }
    return exit_code_of(process);
}
