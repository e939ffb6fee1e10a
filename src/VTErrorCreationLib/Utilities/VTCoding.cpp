#include "VTErrorCreationLib/Utilities/VTCoding.h"

#include <cerrno>
#include <cstdint>

#include "Platform/System/SharedFolder.h"

namespace {

constexpr std::uint64_t kMaxFileSize = std::uint64_t(1) << 30;

// Opens the folder holding `path` with `trust` and runs `use` on it with the
// file's name; false with a POSIX error for the path when either fails (`use`
// fails with errno set).
template <class Use>
bool withHolder(const std::string& path, platform::SharedFolder::Trust trust, Use use,
                platform::Error* error) {
    std::string name;
    platform::Error failure;
    auto folder = platform::SharedFolder::openHolder(path, trust, &name, &failure);
    int code = 0;
    if (!folder) {
        code = platform::SharedFolder::errorCode(failure);
    } else if (!use(*folder, name)) {
        code = errno;
    }
    if (code != 0) platform::setError(error, platform::Error::posix(code, path));
    return code == 0;
}

}  // namespace

bool VTCodingUtilities::readFile(const std::string& path, platform::Data& out,
                                 platform::Error* error) {
    // Read below the folder held, as a file the folder holds in its own
    // right (SharedFolder::openTrustedFile): the folder may be one that
    // other users can write, and what they put there is no file of root's.
    return withHolder(
        path, platform::SharedFolder::Trust::Any,
        [&](const platform::SharedFolder& folder, const std::string& name) {
            return folder.readFile(name, out, kMaxFileSize);
        },
        error);
}

bool VTCodingUtilities::writeFile(const std::string& path, const platform::Data& data,
                                  bool atomically, platform::Error* error) {
    // Written below the folder held, never through a link: the folder may be
    // one that other users can write.
    return withHolder(
        path, platform::SharedFolder::Trust::Required,
        [&](const platform::SharedFolder& folder, const std::string& name) {
            return folder.writeFile(name, data, 0644, atomically);
        },
        error);
}

bool VTCodingUtilities::writeToFile(const VTCodable& object, const std::string& path,
                                    bool atomically, platform::Error* error) {
    return writeFile(path, VTKeyedArchiver::archivedDataWithRootObject(object), atomically, error);
}

std::string VTCodingUtilities::typeName(const platform::Value& value) {
    using T = platform::Value::Type;
    switch (value.type()) {
        case T::Null:
            return "NSNull";
        case T::Bool:
        case T::Integer:
        case T::Unsigned:
        case T::Real:
            return "NSNumber";
        case T::String:
            return "NSString";
        case T::Data:
            return "NSData";
        case T::Date:
            return "NSDate";
        case T::Array:
            return "NSArray";
        case T::Dictionary:
            return "NSDictionary";
    }
    return "NSObject";
}
