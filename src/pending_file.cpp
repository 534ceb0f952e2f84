// The pending file's life, the same on every system: made under a fresh name beside its
// target, written, then put in place or discarded.
#include "pending_file.h"

#include <atomic>
#include <cstddef>

#include "platform.h"

namespace {

// Enough tries to step past leftovers of earlier runs with the same process id.
constexpr int temporary_attempts = 100;

// What a signal handler or the console's control handler needs, and can reach nothing else
// for: the one piece of process-wide state. The name is written only while the interrupts
// are held and before the stage says `written`.
constexpr std::size_t name_room = 4096;
char recorded_name[name_room];
std::atomic<pending_stage> stage{pending_stage::none};

static_assert(std::atomic<pending_stage>::is_always_lock_free, "read from a signal handler");

}  // namespace

pending_stage pending_stage_now() { return stage.load(); }

const char* pending_name_now() { return recorded_name; }

bool create_pending(pending_file& file) {
    file.stream = nullptr;
    if (!index_target(file.target)) {
        return false;
    }
    const std::string stem = file.target + "." + std::to_string(process_id()) + "-";
    for (int attempt = 0; attempt < temporary_attempts; ++attempt) {
        file.name = stem + std::to_string(attempt) + ".tmp";
        if (file.name.size() >= name_room) {
            return false;
        }
        // Held until the name is recorded: an interrupt in between would leave the file, and
        // one before must not remove somebody else's file of that name.
        hold_interrupts();
        bool exists = false;
        file.stream = create_new_file(file.name, exists);
        if (file.stream != nullptr) {
            file.name.copy(recorded_name, file.name.size());
            recorded_name[file.name.size()] = '\0';
            stage.store(pending_stage::written);
        }
        release_interrupts();
        if (file.stream != nullptr) {
            return true;
        }
        if (!exists) {
            return false;
        }
    }
    return false;
}

void discard_pending(pending_file& file) {
    if (file.stream != nullptr) {
        std::fclose(file.stream);
        file.stream = nullptr;
    }
    hold_interrupts();
    remove_file(file.name);
    stage.store(pending_stage::none);
    release_interrupts();
}

place_status put_in_place(pending_file& file) {
    // On the disk before the rename: after a power loss either index may stand, never a
    // renamed file whose bytes never reached the disk.
    const bool flushed = close_durably(file.stream);
    file.stream = nullptr;
    if (!flushed) {
        discard_pending(file);
        return place_status::write_failed;
    }
    // An interrupt during the rename waits for its outcome: it then removes the file that
    // could not be renamed, or finds the run done.
    hold_interrupts();
    if (!rename_over(file.name, file.target)) {
        remove_file(file.name);
        stage.store(pending_stage::none);
        release_interrupts();
        return place_status::rename_failed;
    }
    stage.store(pending_stage::placed);
    release_interrupts();
    flush_folder_of(file.target);
    return place_status::placed;
}
