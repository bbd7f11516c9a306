// The permissions of a file that replaces another: kept as they were where
// owner and group are kept, and otherwise never more access for anyone, over
// every old mode and every user the change of owner or group moves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "index/storage/replacement_file.h"

namespace qk = quorel_kelvaro;

namespace {

mode_t class_rights(mode_t mode, bool owner, bool group) {
    if (owner) return (mode >> 6) & 7;
    if (group) return (mode >> 3) & 7;
    return mode & 7;
}

}  // namespace

TEST(ReplacementPermissions, OwnerAndGroupKeptKeepTheModeWithoutSetIdBits) {
    for (mode_t mode = 0; mode <= 07777; ++mode)
        for (mode_t saver = 0; saver < 8; ++saver)
            ASSERT_EQ(qk::replacement_permissions(mode, saver, true, true), mode & 0777) << mode;
}

// Every user is described by whether it owned the old file, belongs to the
// old group, belongs to the saver's group (which the new file has when the
// old group is lost) and is the saver; a saver that could not keep the owner
// did not own the old file, and its rights there were those of its class.
TEST(ReplacementPermissions, NoUserGainsAccess) {
    for (mode_t mode = 0; mode <= 0777; ++mode)
        for (const bool owner_kept : {false, true})
            for (const bool group_kept : {false, true})
                for (const bool saver_in_old_group : {false, true}) {
                    const mode_t saver_rights =
                        owner_kept ? (mode >> 6) & 7 : class_rights(mode, false, saver_in_old_group);
                    const mode_t replaced =
                        qk::replacement_permissions(mode, saver_rights, owner_kept, group_kept);
                    for (int user = 0; user < 16; ++user) {
                        const bool old_owner = user & 1, in_old_group = user & 2,
                                   in_saver_group = user & 4, saver = user & 8;
                        if (saver && !owner_kept && (old_owner || in_old_group != saver_in_old_group))
                            continue;
                        const bool new_owner = owner_kept ? old_owner : saver;
                        const bool in_new_group = group_kept ? in_old_group : in_saver_group;
                        const mode_t before = class_rights(mode, old_owner, in_old_group);
                        const mode_t after = class_rights(replaced, new_owner, in_new_group);
                        ASSERT_EQ(after & ~before, 0u)
                            << "mode " << std::oct << mode << " owner kept " << owner_kept
                            << " group kept " << group_kept << " user " << user;
                    }
                }
}

struct ReplacedCase {
    mode_t old_mode, saver_rights;
    bool owner_kept, group_kept;
    mode_t expected;
    const char* reason;
};

class ReplacementPermissionsCases : public ::testing::TestWithParam<ReplacedCase> {};

TEST_P(ReplacementPermissionsCases, GiveTheExpectedMode) {
    const ReplacedCase& c = GetParam();
    EXPECT_EQ(qk::replacement_permissions(c.old_mode, c.saver_rights, c.owner_kept, c.group_kept),
              c.expected)
        << c.reason;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReplacementPermissionsCases,
    ::testing::Values(
        ReplacedCase{0664, 6, false, true, 0664, "group writer keeps the group: nothing to take"},
        ReplacedCase{0666, 6, false, false, 0666, "anyone could write: anyone still may"},
        ReplacedCase{0646, 6, false, false, 0644, "the old group only read: no class may write"},
        ReplacedCase{0660, 6, true, false, 0600, "own file, group lost: its members are others now"},
        ReplacedCase{0466, 6, false, true, 0644, "the old owner could only read: no one else writes"},
        ReplacedCase{06777, 7, false, false, 0777, "set-id and sticky bits never carried over"}));
