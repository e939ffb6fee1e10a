#include "Platform/System/RootTrust.h"

#include <cerrno>

namespace platform {

namespace {

bool writableBeyond(const struct stat& st, OtherWriters others) {
    if (others == OtherWriters::Any) return false;
    // Group write of group 0 (root's own) changes nothing: its members are
    // root's equals.
    const bool groupWrites = (st.st_mode & S_IWGRP) && st.st_gid != 0;
    if (!(st.st_mode & S_IWOTH) && !groupWrites) return false;
    return !(others == OtherWriters::Sticky && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX));
}

}  // namespace

int untrustedRootEntry(const struct stat& st, OtherWriters others) {
    return st.st_uid != 0 || writableBeyond(st, others) ? EPERM : 0;
}

int untrustedFolder(const struct stat& st, OtherWriters others) {
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return untrustedRootEntry(st, others);
}

int untrustedFile(const struct stat& st, uid_t owner, OtherWriters others) {
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (st.st_nlink != 1) return EMLINK;
    if ((st.st_uid != owner && st.st_uid != 0) || writableBeyond(st, others)) return EPERM;
    return 0;
}

}  // namespace platform
