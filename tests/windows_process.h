// For the Windows test helpers: the end of a process they started.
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
