// The process around a run on Windows: set-up, the console's control handler, interrupts
// held, the wide command line.
#include "run_process.h"

#include <cstddef>
#include <cstdio>

#include "waiting.h"
#include "windows/internal.h"

namespace {

// The exit code of a console program that Ctrl+C ends.
constexpr UINT interrupted = 0xC000013AU;

// What the handler calls, set once before the handler is.
bool (*remove_pending_file)() = nullptr;

// Held by the run while it records a pending file or renames it, and by the control handler
// from the moment it acts until the process ends: the handler runs on a thread of its own,
// while the run goes on, and must find the run where it can leave nothing behind.
SRWLOCK interrupts_lock = SRWLOCK_INIT;

// Set by the handler before it waits for the lock: a wait for another process's hold on a
// file (pause_unless_interrupted) ends at once, so that the lock comes free.
HANDLE interrupt_event = nullptr;

BOOL WINAPI end_on_interrupt(DWORD event) {
    switch (effect_of(static_cast<int>(event))) {
        case interrupt_effect::usual:
            return FALSE;
        case interrupt_effect::goes_on:
            return TRUE;
        case interrupt_effect::ends_run:
            break;
    }
    if (interrupt_event != nullptr) {
        SetEvent(interrupt_event);
    }
    // Never let go: whatever the stage, the run must not go on to make a file meanwhile.
    AcquireSRWLockExclusive(&interrupts_lock);
    // A file shared for deletion goes when the process ends, which is at once, so that the
    // run cannot go on to rename it.
    TerminateProcess(GetCurrentProcess(), remove_pending_file() ? 0 : interrupted);
    return TRUE;
}

// The C runtime's own parse of the wide command line, the one a wide entry (wmain) gets: the
// same rules as argc's, on the wide line, so that no letter of a name is lost to the ANSI code
// page. Declared here, since no public header does; the C runtime has had it since its first
// versions.
struct startup_info {
    int new_mode;
};
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the C runtime's name
extern "C" int __wgetmainargs(int* count, wchar_t*** words, wchar_t*** environment,
                              int expand_wildcards, startup_info* info);

// The wide words of the command line, the program's name first; false without them.
bool wide_words(int& count, wchar_t**& words) {
    wchar_t** environment = nullptr;
    startup_info info{0};
    count = 0;
    words = nullptr;
    return __wgetmainargs(&count, &words, &environment, 0, &info) == 0 && words != nullptr;
}

}  // namespace

interrupt_effect effect_of(int event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            return interrupt_effect::ends_run;
        case CTRL_LOGOFF_EVENT:
            // Sent to services and scheduled tasks when any user logs off, not only theirs:
            // another user's logoff must not end the run. A console program of the user
            // logging off is ended by the system itself.
            return interrupt_effect::goes_on;
        default:
            return interrupt_effect::usual;
    }
}

const char* const null_device = "NUL";

bool prepare_process(bool (*remove_pending)(), failure& failed) {
    (void)failed;  // nothing here can fail
    remove_pending_file = remove_pending;
    interrupt_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A missing standard handle needs nothing: the C runtime keeps descriptors 0 to 2 for
    // the standard streams whatever the handles are, so no file of the run can take them.
    SetConsoleCtrlHandler(end_on_interrupt, TRUE);
    // The C runtime gives a console or the null device no buffer at all, and printf then
    // writes a character at a time (Wine's does).
    std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{64} * 1024);
    return true;
}

command_line read_command_line(int argc, char** argv) {
    command_line line{argc, argc > 1 ? argv[1] : ""};
    int count = 0;
    wchar_t** words = nullptr;
    if (!wide_words(count, words)) {
        return line;
    }
    line.words = count;
    if (count > 1) {
        // In the console's code page, so that the console shows the name as typed; the
        // ANSI word where it cannot be spelled there at all.
        const std::wstring list = words[1];
        const std::string shown = in_console_code_page(list);
        if (!shown.empty() || list.empty()) {
            line.list_shown = shown;
        }
    }
    return line;
}

bool wide_argument(std::wstring& out) {
    int count = 0;
    wchar_t** words = nullptr;
    if (!wide_words(count, words) || count != 2) {
        return false;
    }
    out = words[1];
    return true;
}

unsigned long process_id() { return GetCurrentProcessId(); }

held_interrupts hold_interrupts() {
    AcquireSRWLockExclusive(&interrupts_lock);
    return {};
}

void release_interrupts(const held_interrupts& held) {
    (void)held;
    ReleaseSRWLockExclusive(&interrupts_lock);
    // An interrupt came meanwhile: its handler, waiting for the lock, ends the process now.
    // The run must not go on to end it first with a failure of its own (a wait cut short).
    if (interrupt_event != nullptr && WaitForSingleObject(interrupt_event, 0) == WAIT_OBJECT_0) {
        Sleep(INFINITE);
    }
}

bool pause_unless_interrupted(unsigned long ms) {
    if (interrupt_event == nullptr) {
        Sleep(ms);
        return true;
    }
    return WaitForSingleObject(interrupt_event, ms) != WAIT_OBJECT_0;
}
