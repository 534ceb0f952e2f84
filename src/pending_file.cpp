// The pending file's life, the same on every system.
//
//   create_pending: the facts --choose--> way
//     replace:         none --create, held--> named
//                      none --create, held--> unnamed                  (Linux)
//                      a create refused (no new name, metadata it cannot get):
//                        the fact noted, --choose again--> in_place or refuse
//     in_place, stream: the target opened (open_target); the stage stays none
//     create_in_place:  nothing yet
//   open_pending, create_in_place, once the list is counted: the target made, interrupts held
//                      until the end; made meanwhile by another run: the facts read anew
//                      --choose again--> in_place
//   commit_pending:    named --rename, held--> placed
//                      unnamed --name it, rename, held--> placed       (Linux)
//                      the other ways: cut, flushed, closed
//   discard_pending, or the pending file's end uncommitted:
//                      named --remove, held--> none;  unnamed --close--> none
//
// - none: no new file of this run exists. A handler ends the process as the interrupt would.
// - unnamed (Linux, where the file system makes unnamed files): the new file exists without a
//   name; the kernel frees it when the process ends, however it ends, so a handler does as in
//   `none`, and so does a kill.
// - named: the new file exists under its temporary name in the place's folder, which the
//   place holds open (a handle of the walk, or the working folder itself) from
//   find_index_place to release_index_place. A handler removes the file by the name that the
//   system recorded (record_new_file), then ends the process as the interrupt would. Only a
//   kill here leaves the file behind; an unnamed file is given its name (a hard link to it)
//   only inside the held step that renames it, so a kill leaves it only in that moment.
// - placed: the new index is in place. A handler ends the process with status 0.
// "held": the interrupts wait (hold_interrupts) while the stage and what a handler reads
// change, so that a handler never finds a name half recorded or a rename half judged.
// The ways in_place, create_in_place and stream stay at none: they write the target itself,
// which a handler leaves as it is. Each open pairs with one close: create_new_file or
// open_target with the close in commit_pending or discard_pending. Way create_in_place makes
// its file only in open_pending, once the run has what it needs to write it whole: in a folder
// that takes no removal, a file made for a run that then fails stays for good.
#include "pending_file.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <utility>

#include "index_target.h"
#include "run_process.h"

namespace {

// Enough tries to step past leftovers of earlier runs with the same process id.
constexpr int temporary_attempts = 100;

// The longest file name that file systems take.
constexpr std::size_t longest_name = 255;

enum class pending_stage { none, unnamed, named, placed };

// What a signal handler or the console's control handler needs of the stage, and can reach
// nothing else for: with the new file's name that the system records (record_new_file), the
// process-wide state. The name is recorded only while the interrupts are held and before the
// stage says `named`.
std::atomic<pending_stage> stage{pending_stage::none};

static_assert(std::atomic<pending_stage>::is_always_lock_free, "read from a signal handler");

// Records `file.name` as the new file's name for a handler, and the stage `named`. With the
// interrupts held.
void record_name(const pending_file& file) {
    record_new_file(file.place, file.name);
    stage.store(pending_stage::named);
}

// Gives the new file of way `replace` the temporary name `attempt` (see temporary_name); false
// where that name is too long to be recorded.
bool take_temporary_name(pending_file& file, int attempt) {
    file.name = temporary_name(file.place.name, attempt);
    return file.name.size() <= longest_new_file_name;
}

// Chooses the way from the file's facts; where the index may not go there, notes why.
void choose_way(pending_file& file) {
    const index_choice choice = choose_index_way(file.facts);
    file.place.way = choice.way;
    if (choice.way == index_way::refuse) {
        file.failed = {choice.refusal, 0};
    }
}

// Runs `step` under each temporary name in turn (take_temporary_name) until it meets one that
// no file has: `step`'s answer for that name; `exists` where every name was taken, `other`
// where none can be recorded.
template <typename Step>
create_failure under_a_free_name(pending_file& file, Step step) {
    for (int attempt = 0; attempt < temporary_attempts; ++attempt) {
        if (!take_temporary_name(file, attempt)) {
            file.failed = {failure_kind::name_too_long, 0};
            return create_failure::other;
        }
        const create_failure why = step();
        if (why != create_failure::exists) {
            return why;
        }
    }
    return create_failure::exists;
}

// Creates the new file of way `replace`, or finds the way that the create's refusal leaves.
bool create_new(pending_file& file) {
    const create_failure why = under_a_free_name(file, [&file] {
        // Held until the name is recorded: an interrupt in between would leave the file, and
        // one before must not remove somebody else's file of that name.
        const held_interrupts held = hold_interrupts();
        create_failure made = create_failure::none;
        file.output = create_new_file(file.place, file.name, made, file.failed);
        if (file.output.stream != nullptr && file.output.unnamed) {
            stage.store(pending_stage::unnamed);
        } else if (file.output.stream != nullptr) {
            record_name(file);
        }
        release_interrupts(held);
        return made;
    });
    if (why == create_failure::none) {
        return true;
    }
    // The named reasons a rename cannot keep the old file: the way is chosen again.
    if (why == create_failure::name_refused || why == create_failure::cannot_keep) {
        if (why == create_failure::name_refused) {
            file.facts.folder_renames = false;
        } else {
            file.facts.metadata_givable = false;
        }
        choose_way(file);
        return file.place.way != index_way::replace;
    }
    return false;
}

// Puts the written and flushed new file in place (place_new_file), with the interrupts held:
// an interrupt meanwhile waits for the outcome, and then finds the run done, or removes the
// named file that could not be put in place (an unnamed one is left with no name).
create_failure put_in_place(pending_file& file) {
    const held_interrupts held = hold_interrupts();
    const create_failure why = place_new_file(file.place, file.output, file.name, file.failed);
    if (why == create_failure::none) {
        stage.store(pending_stage::placed);
    }
    if (why != create_failure::exists) {
        // Closed by place_new_file.
        file.output.stream = nullptr;
    }
    release_interrupts(held);
    return why;
}

// Closes the pending file and removes it if it is a new one, leaving the place open.
void discard_new(pending_file& file) {
    if (file.output.stream != nullptr) {
        std::fclose(file.output.stream);
        file.output.stream = nullptr;
    }
    if (file.place.way != index_way::replace || file.output.unnamed) {
        // An unnamed file went with its descriptor.
        stage.store(pending_stage::none);
        return;
    }
    const held_interrupts held = hold_interrupts();
    remove_file(file.place, file.name);
    stage.store(pending_stage::none);
    release_interrupts(held);
}

commit_status commit(pending_file& file) {
    if (file.place.way != index_way::replace) {
        std::FILE* const stream = file.output.stream;
        file.output.stream = nullptr;
        file.failed = close_index_file(stream, file.place.way);
        if (file.failed.kind != failure_kind::none) {
            return commit_status::write_failed;
        }
        return commit_status::placed;
    }
    // On the disk before the rename, so that after a power loss either index may stand, never
    // a renamed file whose bytes never reached the disk.
    file.failed = flush_new_file(file.place, file.output);
    if (file.failed.kind != failure_kind::none) {
        discard_new(file);
        return commit_status::write_failed;
    }
    // An unnamed file gets the first temporary name that no file has as it is put in place.
    const create_failure why = file.output.unnamed
                                   ? under_a_free_name(file, [&file] { return put_in_place(file); })
                                   : put_in_place(file);
    if (why == create_failure::none) {
        return commit_status::placed;
    }
    discard_new(file);
    // A failed flush is a failed write, whatever step it is part of.
    return why == create_failure::not_flushed ? commit_status::write_failed
                                              : commit_status::rename_failed;
}

// Chooses the way from the facts and opens what it writes to, but for way `create_in_place`,
// whose file open_pending makes. False where the index may not go there or nothing opens.
bool open_chosen(pending_file& file) {
    choose_way(file);
    if (file.place.way == index_way::replace && !create_new(file)) {
        return false;
    }
    switch (file.place.way) {
        case index_way::refuse:
            return false;
        case index_way::replace:
        case index_way::create_in_place:
            return true;
        case index_way::in_place:
        case index_way::stream:
            break;
    }
    file.output.stream = open_target(file.place, file.failed);
    return file.output.stream != nullptr;
}

// Lets the interrupts that open_pending held through again.
void stop_holding(pending_file& file) {
    if (file.holding) {
        file.holding = false;
        release_interrupts(file.held);
    }
}

}  // namespace

std::string temporary_name(const std::string& target, int attempt) {
    std::string suffix = ".";
    suffix += std::to_string(process_id());
    suffix += '-';
    suffix += std::to_string(attempt);
    suffix += ".tmp";
    // Only the last part of a path is a file's name.
    const std::size_t folder = target.find_last_of("/\\") + 1;
    std::string name =
        target.substr(0, folder + std::min(target.size() - folder, longest_name - suffix.size()));
    name += suffix;
    return name;
}

bool remove_pending_on_interrupt() {
    switch (stage.load()) {
        case pending_stage::placed:
            return true;
        case pending_stage::named:
            remove_recorded_file();
            return false;
        case pending_stage::none:
        case pending_stage::unnamed:
            return false;
    }
    return false;
}

bool create_pending(pending_file& file) {
    file.output = new_file{nullptr, false};
    file.holding = false;
    if (!find_index_place(file.place, file.facts, file.failed)) {
        return false;
    }
    if (!open_chosen(file)) {
        release_index_place(file.place);
        return false;
    }
    return true;
}

bool create_pending_at(pending_file& file, index_place place) {
    file.output = new_file{nullptr, false};
    file.holding = false;
    file.place = std::move(place);
    // No file there yet, as far as the way cares: nothing of an old one is kept.
    file.facts = index_facts{};
    file.facts.kind = target_kind::none;
    file.facts.folder_renames = true;
    file.place.way = index_way::replace;
    // A folder that refuses the new name leaves no other way here.
    if (create_new(file) && file.place.way == index_way::replace) {
        return true;
    }
    release_index_place(file.place);
    return false;
}

bool open_pending(pending_file& file) {
    if (file.place.way != index_way::create_in_place) {
        return true;
    }
    file.held = hold_interrupts();
    file.holding = true;
    file.output.stream = open_target(file.place, file.failed);
    if (file.output.stream != nullptr) {
        return true;
    }
    // Nothing was made: the way chosen again writes what is there, as in place.
    stop_holding(file);
    // Another run may have made the name since the facts were read: where it did, the way is
    // chosen again from what is there now, and this run takes its turn after that one.
    release_index_place(file.place);
    if (!find_index_place(file.place, file.facts, file.failed)) {
        return false;
    }
    if (file.facts.kind == target_kind::none || !open_chosen(file)) {
        release_index_place(file.place);
        return false;
    }
    return true;
}

void discard_pending(pending_file& file) {
    discard_new(file);
    stop_holding(file);
    release_index_place(file.place);
}

pending_file::~pending_file() {
    // The place goes with every commit and discard, and wherever nothing was opened.
    if (place.state) {
        discard_pending(*this);
    }
}

commit_status commit_pending(pending_file& file) {
    const commit_status status = commit(file);
    stop_holding(file);
    release_index_place(file.place);
    return status;
}
