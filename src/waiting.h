// The bounded wait for another program that holds a file, the same on every system.
#pragma once

#include "failure.h"

// How one try of a step that another program may hold back went.
enum class try_result { done, held, failed };

// The longest a step waits out another holder of the file (a scanner, an indexer, a reader of
// map_index, another run writing it in place), in sleeps that double from 1 ms: 2047 ms.
constexpr unsigned long longest_wait_ms = 2048;

// Sleeps `ms` milliseconds; false where an interrupt that ends the run came meanwhile (Windows,
// whose handler waits for the step to let go). Each system's own, in process.cpp.
[[nodiscard]] bool pause_unless_interrupted(unsigned long ms);

// Runs `step` (try_result(failure& failed)) until it says `done`, or `failed` with `failed`
// made where its call failed, or the wait is over while it says `held`: then the failure is
// the tool's own, `held`, unless that try said otherwise in `failed` (Windows: a denied open,
// which may be a holder's and may be the system's refusal, keeps the system's word).
template <typename Step>
[[nodiscard]] failure waiting_out(Step step) {
    for (unsigned long slept = 0, sleep = 1;; slept += sleep, sleep *= 2) {
        failure failed{failure_kind::held, 0};
        switch (step(failed)) {
            case try_result::done:
                return {failure_kind::none, 0};
            case try_result::failed:
                return failed;
            case try_result::held:
                break;
        }
        if (slept + sleep > longest_wait_ms || !pause_unless_interrupted(sleep)) {
            return failed;
        }
    }
}
