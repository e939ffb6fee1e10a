#include <gtest/gtest.h>

#include <cerrno>

#include "Platform/System/RootTrust.h"

namespace {

using platform::OtherWriters;

struct stat entry(mode_t mode, uid_t uid, nlink_t links = 1, gid_t gid = 0) {
    struct stat st {};
    st.st_mode = mode;
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_nlink = links;
    return st;
}

// One entry's status, what root may do with it, and the answer expected.
struct Case {
    const char* what;
    struct stat st;
    OtherWriters others;
    int expected;
};

TEST(RootTrust, AFolderIsTrustedWhenRootsAndNobodyElseCanChangeWhatItHolds) {
    const Case cases[] = {
        {"root's, private", entry(S_IFDIR | 0755, 0), OtherWriters::None, 0},
        {"another user's", entry(S_IFDIR | 0755, 1000), OtherWriters::Sticky, EPERM},
        {"group-writable", entry(S_IFDIR | 0775, 0, 1, 100), OtherWriters::Sticky, EPERM},
        {"writable by root's group", entry(S_IFDIR | 0775, 0), OtherWriters::None, 0},
        {"writable by all", entry(S_IFDIR | 0777, 0), OtherWriters::Sticky, EPERM},
        {"sticky and shared", entry(S_IFDIR | 01777, 0), OtherWriters::Sticky, 0},
        {"sticky, where only root may write", entry(S_IFDIR | 01777, 0), OtherWriters::None, EPERM},
        {"another user's, sticky", entry(S_IFDIR | 01777, 1000), OtherWriters::Sticky, EPERM},
        {"a file", entry(S_IFREG | 0644, 0), OtherWriters::Sticky, ENOTDIR},
        {"a link", entry(S_IFLNK | 0777, 0), OtherWriters::Any, ENOTDIR},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::untrustedFolder(c.st, c.others), c.expected) << c.what;
}

TEST(RootTrust, AFileIsReadWhenItIsTheFoldersOwnWithOneName) {
    constexpr uid_t kOwner = 1000;
    const Case cases[] = {
        {"the owner's", entry(S_IFREG | 0644, kOwner), OtherWriters::Any, 0},
        {"root's", entry(S_IFREG | 0600, 0), OtherWriters::Any, 0},
        {"a third user's", entry(S_IFREG | 0644, 2000), OtherWriters::Any, EPERM},
        {"a second name", entry(S_IFREG | 0600, 0, 2), OtherWriters::Any, EMLINK},
        {"the owner's, with a second name", entry(S_IFREG | 0644, kOwner, 3), OtherWriters::Any,
         EMLINK},
        {"a FIFO", entry(S_IFIFO | 0644, kOwner), OtherWriters::Any, EINVAL},
        {"a device", entry(S_IFCHR | 0600, 0), OtherWriters::Any, EINVAL},
        {"a link", entry(S_IFLNK | 0777, kOwner), OtherWriters::Any, EINVAL},
        {"a folder", entry(S_IFDIR | 0755, kOwner), OtherWriters::Any, EINVAL},
        {"writable by all, contents passed on", entry(S_IFREG | 0666, kOwner), OtherWriters::Any,
         0},
        {"writable by all, contents acted on", entry(S_IFREG | 0666, kOwner), OtherWriters::None,
         EPERM},
        {"group-writable, contents acted on", entry(S_IFREG | 0664, 0, 1, 100), OtherWriters::None,
         EPERM},
        {"writable by root's group, contents acted on", entry(S_IFREG | 0664, 0),
         OtherWriters::None, 0},
        {"sticky bits make no file shared", entry(S_IFREG | 01666, 0), OtherWriters::Sticky, EPERM},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::untrustedFile(c.st, kOwner, c.others), c.expected) << c.what;
}

}  // namespace
