#include "Platform/Dispatch/DistributedNotification.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "Platform/System/Paths.h"
#include "Platform/System/SharedFolder.h"
#include "Platform/System/UniqueFd.h"
#include "Platform/System/UserFileAccess.h"
#include "Platform/Values/Json.h"

namespace platform {

namespace {

constexpr std::string_view kSocketSuffix = ".sock";

// The shared folder: world-writable and sticky, like the system's own
// temporary folder, so that every user's processes can join. Made and
// opened by descriptor, its mode set on the folder made; for root, which
// binds its socket by name in it, every folder on the way, this one
// included, must be one no other user could change (root's, sticky where
// others write).
std::optional<SharedFolder> makeFolder(const std::string& folder, Error* error) {
    Error failure;
    auto made = SharedFolder::make(folder, 01777, &failure);
    if (!made) setError(error, Error::posix(SharedFolder::errorCode(failure), folder));
    return made;
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::atomic<unsigned> gSocketCounter{0};

// Whose rights root sends with to a root socket it cannot vouch for.
constexpr uid_t kOverflowUser = 65534;

}  // namespace

std::optional<std::string> encodeDistributedNotification(const Notification& notification) {
    Dictionary wire;
    wire.emplace("name", Value(notification.name));
    wire.emplace("object", notification.object.isString() ? notification.object : Value());
    wire.emplace("userInfo", notification.userInfo.isDictionary() ? notification.userInfo
                                                                  : Value(Dictionary{}));
    auto text = json::serialize(Value(std::move(wire)), json::WriteStyle::Compact, nullptr);
    if (!text || text->size() > kMaxDistributedNotificationSize) return std::nullopt;
    return text;
}

std::optional<Notification> decodeDistributedNotification(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > kMaxDistributedNotificationSize) return std::nullopt;
    auto value = json::parse(bytes, nullptr);
    if (!value || !value->isDictionary()) return std::nullopt;
    const Value* name = value->get("name");
    const Value* object = value->get("object");
    const Value* userInfo = value->get("userInfo");
    if (!name || !name->isString() || name->stringValue().empty()) return std::nullopt;
    if (object && !object->isNull() && !object->isString()) return std::nullopt;
    if (userInfo && !userInfo->isDictionary()) return std::nullopt;
    Notification notification;
    notification.name = name->stringValue();
    if (object) notification.object = *object;
    notification.userInfo = userInfo ? *userInfo : Value(Dictionary{});
    return notification;
}

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    // Never destroyed: observers may be removed during static destruction.
    static auto* center = new DistributedNotificationCenter();
    return *center;
}

DistributedNotificationCenter::DistributedNotificationCenter() = default;

DistributedNotificationCenter::~DistributedNotificationCenter() {
    std::lock_guard lock(mutex_);
    stopReceiving();
}

std::string DistributedNotificationCenter::folder() {
    return Paths::resolve(kDistributedNotificationFolder);
}

ObserverToken DistributedNotificationCenter::addObserver(std::string name,
                                                         std::optional<std::string> object,
                                                         DispatchQueuePtr queue,
                                                         NotificationCenter::Handler handler,
                                                         Error* error) {
    ObserverToken token = local_.addObserver(
        std::move(name), object ? std::optional<Value>(Value(*object)) : std::nullopt,
        std::move(queue), std::move(handler));
    std::lock_guard lock(mutex_);
    // The folder follows the path root; a socket bound under an earlier root
    // is moved to the current one.
    std::string current = folder();
    if (!socketPath_.empty() && socketPath_.rfind(current + "/", 0) != 0) stopReceiving();
    if (socketPath_.empty()) startReceiving(error);
    return token;
}

void DistributedNotificationCenter::removeObserver(const ObserverToken& token) {
    local_.removeObserver(token);
}

bool DistributedNotificationCenter::startReceiving(Error* error) {
    std::string dir = folder();
    auto shared = makeFolder(dir, error);
    if (!shared) return false;
    const std::string name = std::to_string(::getpid()) + "-" +
                             std::to_string(gSocketCounter.fetch_add(1)) +
                             std::string(kSocketSuffix);
    const std::string path = shared->pathOf(name);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        setError(error, Error::posix(errno, path));
        return false;
    }
    shared->removeFile(name);  // left by an earlier process with our pid
    // Every user's processes send to it: exactly 0666, set as it is made.
    if (!shared->bindSocket(fd, name, 0666)) {
        setError(error, Error::posix(errno, path));
        ::close(fd);
        return false;
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        setError(error, Error::posix(errno, path));
        shared->removeFile(name);
        ::close(fd);
        return false;
    }
    socketPath_ = path;
    socketFd_ = fd;
    wakeFd_ = wake;
    receiver_ = std::thread([this, fd, wake] { receive(fd, wake); });
    return true;
}

void DistributedNotificationCenter::stopReceiving() {
    if (socketPath_.empty()) return;
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    if (receiver_.joinable()) receiver_.join();
    std::string name;
    if (auto shared =
            SharedFolder::openHolder(socketPath_, SharedFolder::Trust::Any, &name, nullptr))
        shared->removeFile(name);
    ::close(socketFd_);
    ::close(wakeFd_);
    socketPath_.clear();
    socketFd_ = wakeFd_ = -1;
}

void DistributedNotificationCenter::receive(int socketFd, int wakeFd) {
    std::vector<std::uint8_t> buffer(kMaxDistributedNotificationSize + 1);
    for (;;) {
        pollfd fds[2] = {{socketFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        for (;;) {
            ssize_t n = ::recv(socketFd, buffer.data(), buffer.size(), MSG_TRUNC);
            if (n < 0) break;
            // A truncated datagram was larger than any notification.
            if (static_cast<std::size_t>(n) > kMaxDistributedNotificationSize) continue;
            try {
                auto notification = decodeDistributedNotification(
                    std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
                if (notification) local_.post(*notification);
            } catch (...) {
                // A handler's failure must not end the receiving thread.
            }
        }
    }
}

bool DistributedNotificationCenter::post(std::string name, std::optional<std::string> object,
                                         const Dictionary& userInfo, unsigned options,
                                         Error* error) {
    (void)options;
    Notification notification{std::move(name), object ? Value(*object) : Value(), Value(userInfo)};
    auto wire = encodeDistributedNotification(notification);
    if (!wire) {
        setError(error, Error(std::string(kCocoaErrorDomain), kPropertyListWriteInvalidError));
        return false;
    }
    // Opened by descriptor (for root never through another user's link), but
    // whoever made it: root posts to the observers that are there even when
    // an ordinary user made the folder, since every send below goes to an
    // entry held open, with its owner's rights.
    const std::string path = folder();
    Error openError;
    auto shared = SharedFolder::open(path, SharedFolder::Trust::Any, &openError);
    if (!shared) {
        const int code = SharedFolder::errorCode(openError);
        if (code == ENOENT) return true;  // nobody observes
        setError(error, Error::posix(code, path));
        return false;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        setError(error, Error::posix(errno, shared->path()));
        return false;
    }
    // The observers' sockets, by owner: each entry held open as it was seen
    // (O_PATH, never through a link) and reached through that descriptor,
    // so a link or another file swapped in afterwards is never sent to. A
    // root poster sends to another user's socket with that user's rights,
    // and to root's own in a folder another user can change with nobody's.
    struct Listener {
        std::string file;
        UniqueFd entry;
        dev_t device;
        ino_t inode;
    };
    std::map<uid_t, std::vector<Listener>> byOwner;
    for (const std::string& file : shared->entries(nullptr).value_or(std::vector<std::string>{})) {
        if (file.size() <= kSocketSuffix.size() ||
            std::string_view(file).substr(file.size() - kSocketSuffix.size()) != kSocketSuffix)
            continue;
        UniqueFd entry(shared->openFile(file, O_PATH));
        struct stat st {};
        if (!entry || ::fstat(entry.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        byOwner[st.st_uid].push_back({file, std::move(entry), st.st_dev, st.st_ino});
    }
    const bool root = SharedFolder::checksTrust();
    const bool trusted = SharedFolder::untrustedReason(shared->fd()) == 0;
    std::size_t delivered = 0;
    std::size_t failed = 0;
    Error failure;
    for (const auto& [owner, listeners] : byOwner) {
        auto send = [&, &listeners = listeners] {
            for (const Listener& listener : listeners) {
                sockaddr_un address{};
                fillAddress("/proc/self/fd/" + std::to_string(listener.entry.get()), address);
                const ssize_t sent =
                    ::sendto(fd.get(), wire->data(), wire->size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address), sizeof address);
                if (sent >= 0) {
                    ++delivered;
                } else if (errno == ECONNREFUSED) {
                    // Nobody is bound there any more: the observer's process
                    // is gone. Its entry goes, unless something else has
                    // taken the name meanwhile.
                    struct stat now {};
                    if (shared->statEntry(listener.file, &now) && now.st_dev == listener.device &&
                        now.st_ino == listener.inode)
                        shared->removeFile(listener.file);
                } else {
                    const int code = errno;
                    ++failed;
                    failure = Error::posix(code, shared->pathOf(listener.file));
                }
            }
        };
        for (const Listener& listener : listeners)
            SharedFolder::reachStep("send", shared->path(), listener.file);
        const uid_t as = owner == 0 && !trusted ? kOverflowUser : owner;
        if (!root || as == 0) {
            send();
            continue;
        }
        Error accessError;
        if (!withUserFileAccess(userIdentity(as), send, &accessError)) {
            failed += listeners.size();
            failure = accessError;
        }
    }
    // Delivery to each observer is best effort, but a post that reached
    // none of those that are there has not been made.
    if (delivered == 0 && failed != 0) {
        setError(error, failure);
        return false;
    }
    return true;
}

}  // namespace platform
