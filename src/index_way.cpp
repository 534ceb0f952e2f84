// Where the new index goes: the rules, in order, the first that applies deciding.
//
//  1. In a sticky folder another user's name is never opened nor replaced, whatever it is: refuse
//     (the kernel's protected-regular and protected-FIFO rules at their strictest).
//  2. A folder, a socket, anything but a file, a FIFO or a device: refuse.
//  3. A FIFO or a device is never replaced by a regular file: the index is written into it
//     (`stream`) where this user may write it; refuse otherwise.
//  4. No index yet: made under a temporary name and renamed (`replace`) where the folder takes
//     renames; made under its own name (`create_in_place`) where it takes only new names
//     (append-only); refuse otherwise.
//  5. A file this user may not write: refuse, as an open for writing would, although a rename
//     could replace it.
//  6. A file that a rename keeps what it is: `replace`. It keeps it when the file has one name,
//     is no mount point, lies in a folder that takes renames, and its owner, group and access
//     list can be given to a new file; where its metadata could not be read, refuse: that is
//     no reason to write in place, where a failed run would leave half an index.
//  7. In a folder that another user may write, a file with other names may be a hard link to
//     someone else's file, planted for this run: never written into. `replace` where all of 6
//     but the one name holds, its metadata read (its other names keep the old index); refuse
//     otherwise.
//  8. Otherwise the existing file is written over (`in_place`), as careful editors do when a
//     rename cannot keep a file what it is.
#include "index_way.h"

index_choice choose_index_way(const index_facts& facts) {
    using enum index_way;
    constexpr failure_kind none = failure_kind::system;
    if (facts.kind != target_kind::none && facts.folder_sticky && !facts.ours) {
        return {refuse, failure_kind::others_in_sticky};
    }
    switch (facts.kind) {
        case target_kind::folder:
            return {refuse, failure_kind::folder};
        case target_kind::other:
            return {refuse, failure_kind::unsupported_target};
        case target_kind::fifo:
        case target_kind::device:
            return facts.writable ? index_choice{stream, none}
                                  : index_choice{refuse, failure_kind::not_writable};
        case target_kind::none:
            if (facts.folder_renames) {
                return {replace, none};
            }
            return facts.folder_appends ? index_choice{create_in_place, none}
                                        : index_choice{refuse, failure_kind::no_new_name};
        case target_kind::regular:
            break;
    }
    if (!facts.writable) {
        return {refuse, failure_kind::not_writable};
    }
    const bool renamed_alike = !facts.mount_point && facts.folder_renames && facts.metadata_givable;
    const bool planted_may_be = facts.folder_shared && facts.other_links;
    // Rules 6 and 7's replace: a file a rename keeps, or a possible plant whose other names
    // keep the old bytes.
    if (renamed_alike && (!facts.other_links || planted_may_be)) {
        return facts.metadata_read ? index_choice{replace, none}
                                   : index_choice{refuse, failure_kind::metadata_unread};
    }
    if (planted_may_be) {
        return {refuse, failure_kind::planted_link};
    }
    return {in_place, none};
}
