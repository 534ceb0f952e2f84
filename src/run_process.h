// The process around a run: its set-up, the interrupts that end it, its command line.
// Each system's own: posix/process.cpp, windows/process.cpp. (Not process.h, a C runtime
// header of that name.)
#pragma once

#include <cstdint>
#include <string>

#include "failure.h"

// Readies the process before any file is opened. POSIX: a closed standard descriptor gets the
// null device, so that no file of the run can take its number (and the messages meant for
// it); a closed pipe on standard output makes a write fail instead of ending the process, and
// so does a file-size limit; every signal whose default ends the process calls
// `remove_pending`, then ends the process as it would have, or with status 0 where
// `remove_pending` says the run is done. Windows: an interrupt (Ctrl+C, Ctrl+Break, closing
// the console, a shutdown) does the same, another user's logoff changes nothing; standard
// output is fully buffered, which its C runtime leaves a console or the null device without.
// `remove_pending` must be safe to call from a handler. False, with `failed` saying why, if
// the process cannot be made safe (the null device does not open).
[[nodiscard]] bool prepare_process(bool (*remove_pending)(), failure& failed);

// The null device's name, as a failure to open it is reported.
extern const char* const null_device;

// What a signal (POSIX) or console control event (Windows) `event` does to a run.
enum class interrupt_effect {
    usual,     // the system's own handling: it cannot be caught, or it ends no process
    goes_on,   // nothing: the run goes on (Windows: a logoff, which a service outlives)
    ends_run,  // the pending file is removed and the run ends
};
[[nodiscard]] interrupt_effect effect_of(int event);

// The command line as the run reads it: how many words it has, the program's name included
// (POSIX `argc`; Windows the wide command line's, as the C runtime splits it for a wide entry,
// which the ANSI one may count otherwise: a fullwidth quote, mapped to a plain one, joins two
// words), and its second word, the list, as messages show it (POSIX the bytes as given;
// Windows in the console's code page, so that the console shows the name as typed), empty
// where there is none.
struct command_line {
    int words;
    std::string list_shown;
};
[[nodiscard]] command_line read_command_line(int argc, char** argv);

// Where the process was started by a double-click in Explorer (Windows; see
// windows/companion.cpp), says in one more line on standard output that it is a console
// program and how it is meant to be run, and keeps its window a few seconds or until a key.
// Elsewhere, and on POSIX, nothing.
void keep_window_after_a_double_click();

// This process's id, for names that no other running process makes.
[[nodiscard]] unsigned long process_id();

// Holds back the interrupts that remove the pending file, and lets them through again: they
// wait while a pending file's name is recorded or it is renamed. A signal the caller blocked
// stays so: only those that this hold blocked are let through again.
struct held_interrupts {
    std::uint64_t newly_held;  // POSIX: signal N as bit N - 1; Windows: none (a lock is held)
};
[[nodiscard]] held_interrupts hold_interrupts();
void release_interrupts(const held_interrupts& held);
