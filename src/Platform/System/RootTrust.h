// Whom a process running as root trusts with an entry of the file system,
// decided from the entry's status alone (read with fstat from the descriptor
// that is then used, never from a path looked up again).
//
// There are two questions, with one answer each for every root program:
// - may root rely on a folder (write into it, or take what it holds as
//   root's): it is root's, and nobody else can change what it holds;
// - may root read a file as the data of the folder's owner: it is a regular
//   file (no FIFO or device, whose open or read has side effects), with one
//   link (a second name could be another user's hard link to a file only
//   root may read), owned by the folder's owner or by root.
// Either may also ask that nobody but the owner can write the entry, where
// root acts on the contents (a kernel module, a policy file).
//
// Pure functions; safe on any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

/// Who besides an entry's owner may write it while root still trusts it.
enum class OtherWriters {
    /// Nobody: no group or other write bit.
    None,
    /// For a folder: anyone, when the sticky bit keeps them from renaming or
    /// removing root's entries (as /tmp). A file is held to None.
    Sticky,
    /// Anyone: a file whose contents root only passes on as the owner's
    /// data (a report it submits), never acts on.
    Any,
};

/// Why root may not rely on the entry `st` describes, whatever its kind (a
/// program it runs, a folder on a system path): 0, or EPERM (not root's, or
/// writable by others beyond `others`). untrustedFolder() and
/// untrustedFile() ask this too.
int untrustedRootEntry(const struct stat& st, OtherWriters others);

/// Why root may not rely on the folder `st` describes: 0, ENOTDIR (not a
/// folder) or EPERM (not root's, or writable by others beyond `others`).
int untrustedFolder(const struct stat& st, OtherWriters others);

/// Why root may not read the file `st` describes as the data of `owner`
/// (the owner of the folder it lies in): 0, EINVAL (not a regular file),
/// EMLINK (more than one link) or EPERM (owned by neither `owner` nor root,
/// or writable by others beyond `others`).
int untrustedFile(const struct stat& st, uid_t owner, OtherWriters others);

}  // namespace platform
