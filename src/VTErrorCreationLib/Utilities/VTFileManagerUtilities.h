// File and folder operations the error-reporting library needs beyond the
// standard library: forced tree removal, a private temporary folder, a copy
// with a size limit, and entry counts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/System/SharedFolder.h"
#include "Platform/Values/Error.h"
#include "Platform/Values/Value.h"

// Keys of the copy attributes (Boolean numbers).
inline constexpr std::string_view VTFileCopyAttributePack = "VTFileCopyAttributePack";
inline constexpr std::string_view VTFileCopyAttributeNoFollowDst = "VTFileCopyAttributeNoFollowDst";
inline constexpr std::string_view VTFileCopyAttributeNoFollowSrc = "VTFileCopyAttributeNoFollowSrc";
/// The source is a file of a folder others may write (a detail of a saved
/// error): opened as SharedFolder::openTrustedFile opens it.
inline constexpr std::string_view VTFileCopyAttributeTrustedSrc = "VTFileCopyAttributeTrustedSrc";
inline constexpr std::string_view VTFileCopyAttributeTruncate = "VTFileCopyAttributeTruncate";
/// The largest size allowed for a copy (unsigned number).
inline constexpr std::string_view VTFileSizeAttribute = "NSFileSize";
/// The mode given to a copy (number).
inline constexpr std::string_view VTFilePosixPermissionsAttribute = "NSFilePosixPermissions";

struct VTFileManagerUtilities {
    /// Removes the file or folder tree at `path` (see PelRmDir for `force`),
    /// below the folder holding it, by descriptor.
    /// Failures: an empty path (POSIX EINVAL), a missing path
    /// (NSCocoaErrorDomain 4 with the path), or the POSIX error of the
    /// removal for the path.
    static bool removeDirectoryHierarchyAtPath(const std::string& path, bool force,
                                               platform::Error* error);

    /// The process's temporary folder ($TMPDIR, else "/tmp/").
    static std::string temporaryDirectory();
    /// Makes a new folder "vantrel.XXXXXX" (mode 0700) in `parent` (the
    /// temporary folder when nullopt) and returns its path; nullopt with the
    /// POSIX error for the parent on failure.
    static std::optional<std::string> createTemporaryDirectoryAtPath(
        const std::optional<std::string>& parent, platform::Error* error);

    /// How long a "vantrel.XXXXXX" folder that no process holds must have
    /// stood unchanged before a sweep takes it: longer than the moment
    /// between making a held folder and taking its lock.
    static constexpr std::chrono::seconds kStaleTemporaryAge{600};
    /// The mode of held temporary folders. The "vantrel.XXXXXX" folders
    /// made in other ways (0700 and holding files, as an unpacked
    /// payload's) are never swept.
    static constexpr mode_t kHeldTemporaryMode = 0755;
    /// Makes a new folder "vantrel.XXXXXX" (kHeldTemporaryMode) in the
    /// process's temporary folder and holds it: the folder returned keeps an exclusive
    /// flock on it for as long as it (or a descriptor duplicated from it,
    /// across fork too) stays open, so no sweep takes it while in use. The
    /// first call for a temporary folder in a process sweeps it first
    /// (sweepTemporaryFolders). `path` receives the folder's path. nullopt
    /// with the POSIX error for the temporary folder.
    static std::optional<platform::SharedFolder> makeHeldTemporaryFolder(std::string* path,
                                                                         platform::Error* error);
    /// Removes from the open folder `folder` this user's folders named
    /// "vantrel.XXXXXX" with kHeldTemporaryMode (or 0700 and empty: cut off
    /// while being made) that no process holds (their flock can be taken)
    /// and that were last changed more than kStaleTemporaryAge before `now`: what processes killed
    /// before they could remove their own left. Each is removed by descriptor while its lock is
    /// held. The number removed.
    static int sweepTemporaryFolders(const platform::SharedFolder& folder, std::time_t now);

    /// Copies the data of the file `source` to `destination`, replacing it.
    /// Attributes: NSFileSize (limit), VTFileCopyAttributeTruncate (copy the
    /// first NSFileSize bytes of a larger file instead of failing),
    /// VTFileCopyAttributeNoFollowSrc/Dst, VTFileCopyAttributeTrustedSrc,
    /// VTFileCopyAttributePack (copy the
    /// source's extended attributes and ACL onto "._<name>" beside the
    /// copy), NSFilePosixPermissions. Never writes more than the limit.
    /// Failures: POSIX EFAULT for an empty path; NSCocoaErrorDomain 260 for a
    /// missing source or destination folder; VTErrorDomain 5003 when the
    /// source is larger than the limit and truncation is off; the POSIX
    /// error of the failing step otherwise. A failed copy is removed.
    static bool copyItemAtURL(const std::string& source, const std::string& destination,
                              const platform::Dictionary& attributes, platform::Error* error);
    /// The same into the entry `name` of the open folder `folder` (the copy
    /// is never written through a link; NoFollowDst changes nothing).
    static bool copyItemIntoFolder(const std::string& source, const platform::SharedFolder& folder,
                                   const std::string& name, const platform::Dictionary& attributes,
                                   platform::Error* error);

    /// Number of direct entries of the folder, or -1 with the POSIX error.
    static std::int64_t countFilesInDirectory(const std::string& path, platform::Error* error);
};
