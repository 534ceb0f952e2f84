// The choice of the way the new index reaches its place, from facts alone: no file system.
#include <ostream>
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

// Takes the facts by value and returns the changed copy, so `plain` stays as it is and calls can
// be nested. The member pointer picks which bool to set: `with(plain, &index_facts::writable,
// false)` is `plain` in all but `writable`.
constexpr index_facts with(index_facts facts, bool index_facts::*fact, bool value) {
    facts.*fact = value;
    return facts;
}

// `kind` is no bool, so `with` cannot set it. The other facts stay as given.
constexpr index_facts of_kind(index_facts facts, target_kind kind) {
    facts.kind = kind;
    return facts;
}

// Two facts change together here: a row built on this also says that a new file could not get the
// index's metadata. `writable` stays true.
constexpr index_facts another_users(index_facts facts) {
    facts.ours = false;
    facts.metadata_givable = false;
    return facts;
}

// Sets the shared fact alone; `folder_sticky` keeps its value, false in `plain`.
constexpr index_facts shared(index_facts facts) {
    return with(facts, &index_facts::folder_shared, true);
}

// Sets both facts, so no row describes a sticky folder that is not shared.
constexpr index_facts sticky(index_facts facts) {
    facts.folder_shared = true;
    facts.folder_sticky = true;
    return facts;
}

constexpr index_facts linked(index_facts facts) {
    return with(facts, &index_facts::other_links, true);
}

// Differs from clearing `folder_renames` alone by `folder_appends`: with no index yet, the first
// gives `create_in_place`, the second `refuse` with `no_new_name`.
constexpr index_facts append_only(index_facts facts) {
    facts.folder_renames = false;
    facts.folder_appends = true;
    return facts;
}

struct way_case {
    const char* name;  // the row's name in the test's
    index_facts facts;
    index_way way;
    // Rows with another way leave this default, which the test then does not read. A `refuse` row
    // must name its reason, or it would expect `system`.
    failure_kind refusal = failure_kind::system;  // way `refuse`: why
};

// Names a failing row by its name, not by its bytes.
void PrintTo(const way_case& row, std::ostream* out) { *out << row.name; }

using enum index_way;
using enum failure_kind;
// Only the kind says that there is no index; `ours`, `writable` and the rest keep their values
// from `plain`.
constexpr index_facts no_index = of_kind(plain, target_kind::none);
constexpr index_facts fifo = of_kind(plain, target_kind::fifo);

// Neighbouring rows often differ by one fact, which shows which fact wins. `linked(plain)` goes
// `in_place`; in a shared folder the same index is replaced; if renames fail there too, it is
// refused as `planted_link`. Likewise, unread metadata refuses `plain`, but not `linked(plain)`,
// which goes `in_place` anyway.
const way_case way_cases[] = {
    {"ThisUsersPlainIndex", plain, replace},
    {"NoIndexYet", no_index, replace},
    {"NoIndexAppendOnlyFolder", append_only(no_index), create_in_place},
    {"NoIndexFolderThisUserMayNotWrite", with(no_index, &index_facts::folder_renames, false),
     refuse, no_new_name},
    {"NoIndexStickyFolder", sticky(no_index), replace},
    {"AFolder", of_kind(plain, target_kind::folder), refuse, folder},
    {"ASocket", of_kind(plain, target_kind::other), refuse, unsupported_target},
    {"AFifo", fifo, stream},
    {"ADeviceThisUserMayNotWrite",
     with(of_kind(plain, target_kind::device), &index_facts::writable, false), refuse,
     not_writable},
    {"AnotherUsersFifoInAStickyFolder", sticky(another_users(fifo)), refuse, others_in_sticky},
    {"AnotherUsersFifoInAWorldWritableFolder", shared(another_users(fifo)), stream},
    {"AnIndexThisUserMayNotWrite", with(plain, &index_facts::writable, false), refuse,
     not_writable},
    {"OtherHardLinks", linked(plain), in_place},
    {"AMountPoint", with(plain, &index_facts::mount_point, true), in_place},
    {"MetadataANewFileCannotGet", with(plain, &index_facts::metadata_givable, false), in_place},
    {"MetadataThatCouldNotBeRead", with(plain, &index_facts::metadata_read, false), refuse,
     metadata_unread},
    {"UnreadMetadataWhereOtherLinksLeadInPlace",
     with(linked(plain), &index_facts::metadata_read, false), in_place},
    {"UnreadMetadataOfAnotherUsersIndex",
     with(another_users(plain), &index_facts::metadata_read, false), in_place},
    {"APlantedLinkWhoseMetadataCouldNotBeRead",
     with(shared(linked(plain)), &index_facts::metadata_read, false), refuse, metadata_unread},
    {"AFolderThatTakesNoRenames", with(plain, &index_facts::folder_renames, false), in_place},
    {"AnAppendOnlyFolder", append_only(plain), in_place},
    {"AnotherUsersIndex", another_users(plain), in_place},
    {"AnotherUsersIndexWorldWritableFolder", shared(another_users(plain)), in_place},
    {"AnotherUsersIndexStickyFolder", sticky(another_users(plain)), refuse, others_in_sticky},
    {"ThisUsersIndexStickyFolder", sticky(plain), replace},
    {"AHardLinkPlantedInASharedFolder", shared(linked(plain)), replace},
    {"AHardLinkPlantedInAStickyFolder", sticky(linked(plain)), replace},
    {"APlantedLinkWhoseMetadataCannotBeKept", shared(linked(another_users(plain))), refuse,
     planted_link},
    {"APlantedLinkInAFolderThatTakesNoRenames",
     with(shared(linked(plain)), &index_facts::folder_renames, false), refuse, planted_link},
    {"APlantedLinkThatIsAMountPoint", with(shared(linked(plain)), &index_facts::mount_point, true),
     refuse, planted_link},
};

class IndexWay : public testing::TestWithParam<way_case> {};

TEST_P(IndexWay, FromTheFacts) {
    const way_case& row = GetParam();
    const index_choice choice = choose_index_way(row.facts);
    EXPECT_EQ(choice.way, row.way);
    // The reason is compared only for a refusal, since for the other ways the row's value is
    // merely the default.
    if (row.way == refuse) {
        EXPECT_EQ(choice.refusal, row.refusal);
    }
}

// GoogleTest takes only letters, digits and underscores in these names and wants each one unique,
// so a new row's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Rows, IndexWay, testing::ValuesIn(way_cases),
                         [](const testing::TestParamInfo<way_case>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
