// For the Windows test helpers: their own command line, and the end of a process they started.
#pragma once

#include <windows.h>

// Waits for the process to end, closes its handles and returns its exit code.
inline int exit_code_of(PROCESS_INFORMATION& process) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

// What follows the next word of a command line (quoted as it came) and the blanks after it.
inline const char* skip_word(const char* line) {
    bool quoted = false;
    for (; *line != '\0' && (quoted || (*line != ' ' && *line != '\t')); ++line) {
        quoted = *line == '"' ? !quoted : quoted;
    }
    while (*line == ' ' || *line == '\t') {
        ++line;
    }
    return line;
}
