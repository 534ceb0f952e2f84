// The choice of the way the new index reaches its place, from facts alone: no file system.
#include <string>

#include <gtest/gtest.h>

#include "index_way.h"

namespace {

// This user's own writable index, with one name, in a folder of its own that takes renames.
constexpr index_facts plain{.kind = target_kind::regular,
                            .ours = true,
                            .writable = true,
                            .other_links = false,
                            .mount_point = false,
                            .metadata_givable = true,
                            .metadata_read = true,
                            .folder_shared = false,
                            .folder_sticky = false,
                            .folder_renames = true,
                            .folder_appends = false};

struct way_case {
    const char* name;
    index_facts facts;
    index_way way;
};

index_facts with(index_facts facts, bool index_facts::*fact, bool value) {
    facts.*fact = value;
    return facts;
}

index_facts of_kind(index_facts facts, target_kind kind) {
    facts.kind = kind;
    return facts;
}

index_facts another_users(index_facts facts) {
    facts.ours = false;
    facts.metadata_givable = false;
    return facts;
}

index_facts shared(index_facts facts) { return with(facts, &index_facts::folder_shared, true); }

index_facts sticky(index_facts facts) {
    facts.folder_shared = true;
    facts.folder_sticky = true;
    return facts;
}

index_facts linked(index_facts facts) { return with(facts, &index_facts::other_links, true); }

index_facts append_only(index_facts facts) {
    facts.folder_renames = false;
    facts.folder_appends = true;
    return facts;
}

TEST(IndexWay, FromTheFacts) {
    using enum index_way;
    const index_facts none = of_kind(plain, target_kind::none);
    const index_facts fifo = of_kind(plain, target_kind::fifo);
    const way_case cases[] = {
        {"this user's plain index", plain, replace},
        {"no index yet", none, replace},
        {"no index, append-only folder", append_only(none), create_in_place},
        {"no index, folder this user may not write",
         with(none, &index_facts::folder_renames, false), refuse},
        {"no index, sticky folder", sticky(none), replace},
        {"a folder or a socket", of_kind(plain, target_kind::other), refuse},
        {"a FIFO", fifo, stream},
        {"a device this user may not write",
         with(of_kind(plain, target_kind::device), &index_facts::writable, false), refuse},
        {"another user's FIFO in a sticky folder", sticky(another_users(fifo)), refuse},
        {"another user's FIFO in a world-writable folder", shared(another_users(fifo)), stream},
        {"an index this user may not write", with(plain, &index_facts::writable, false), refuse},
        {"other hard links", linked(plain), in_place},
        {"a mount point", with(plain, &index_facts::mount_point, true), in_place},
        {"metadata a new file cannot get", with(plain, &index_facts::metadata_givable, false),
         in_place},
        {"metadata that could not be read", with(plain, &index_facts::metadata_read, false),
         refuse},
        {"unread metadata where other links lead in place",
         with(linked(plain), &index_facts::metadata_read, false), in_place},
        {"unread metadata of another user's index",
         with(another_users(plain), &index_facts::metadata_read, false), in_place},
        {"a planted link whose metadata could not be read",
         with(shared(linked(plain)), &index_facts::metadata_read, false), refuse},
        {"a folder that takes no renames", with(plain, &index_facts::folder_renames, false),
         in_place},
        {"an append-only folder", append_only(plain), in_place},
        {"another user's index", another_users(plain), in_place},
        {"another user's index, world-writable folder", shared(another_users(plain)), in_place},
        {"another user's index, sticky folder", sticky(another_users(plain)), refuse},
        {"this user's index, sticky folder", sticky(plain), replace},
        {"a hard link planted in a shared folder", shared(linked(plain)), replace},
        {"a hard link planted in a sticky folder", sticky(linked(plain)), replace},
        {"a planted link whose metadata cannot be kept", shared(linked(another_users(plain))),
         refuse},
        {"a planted link in a folder that takes no renames",
         with(shared(linked(plain)), &index_facts::folder_renames, false), refuse},
        {"a planted link that is a mount point",
         with(shared(linked(plain)), &index_facts::mount_point, true), refuse},
    };
    for (const way_case& row : cases) {
        EXPECT_EQ(choose_index_way(row.facts), row.way) << row.name;
    }
}

}  // namespace
