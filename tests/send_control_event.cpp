// Windows test helper: delivers the console control event EVENT (0 Ctrl+C, 1 Ctrl+Break,
// 2 close, 5 logoff, 6 shutdown) to the process PID as Windows delivers it: a new thread in
// that process at the system's control routine, which calls the process's handlers. The
// system's libraries have one address in every process of a session, so the routine's
// address here is its address there. Prints "sent" once the routine has returned, and exits
// 0; 1 where the event could not be delivered. Usage: send_control_event PID EVENT
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: send_control_event PID EVENT\n");
        return 2;
    }
    const DWORD pid = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    const std::uintptr_t event = std::strtoul(argv[2], nullptr, 10);
    const FARPROC routine = GetProcAddress(GetModuleHandleA("kernel32.dll"), "CtrlRoutine");
    const HANDLE process =
        OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                        PROCESS_VM_WRITE | PROCESS_VM_READ,
                    FALSE, pid);
    if (routine == nullptr || process == nullptr) {
        std::fprintf(stderr, "send_control_event: no control routine, or no process %lu\n",
                     static_cast<unsigned long>(pid));
        return 1;
    }
    // The system's own routine, called as a thread's start: its one pointer-sized argument is
    // the event's number.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    void* const argument = reinterpret_cast<void*>(event);
    const HANDLE thread = CreateRemoteThread(
        process, nullptr, 0,
        reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(routine)), argument, 0,
        nullptr);
    if (thread == nullptr) {
        std::fprintf(stderr, "send_control_event: no thread in process %lu (error %lu)\n",
                     static_cast<unsigned long>(pid), GetLastError());
        return 1;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(process);
    std::printf("sent\n");
    return 0;
}
