// The facts of the failing process and thread, and the launch-state text.
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Platform/System/Bundle.h"
#include "VTErrorCreationLib/Utilities/VTBundleUtilities.h"
#include "VTErrorCreationLib/VTErrorData.h"
#include "VTErrorCreationLib/VTLogicalError.h"

extern char** environ;

namespace {

// Paths are read into buffers of this size, as the process's own paths.
constexpr std::size_t kPathLimit = 1024;

std::string linkTarget(const std::string& link) {
    char buffer[kPathLimit];
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

std::string workingDirectory() {
    char buffer[kPathLimit];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// The process's arguments, as the kernel keeps them.
std::vector<std::string> processArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

constexpr std::string_view kRedacted = "<redacted>";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whether a variable's name says that its value is a credential.
bool namesSecret(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "KEY"})
        if (upper.find(word) != std::string::npos) return true;
    return false;
}

// The user information of one word ("scheme://user:password@host/...", or
// "user:password@host" as proxy variables take it): the range before the
// last "@" of the word, or nothing. The last "@" rather than the end of the
// authority: a password may hold a "/" that its writer did not escape, and
// taking too much hides part of a host, never part of a password.
std::optional<std::pair<std::size_t, std::size_t>> userInformation(std::string_view word) {
    const std::size_t at = word.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    if (const std::size_t scheme = word.find("://"); scheme != std::string_view::npos) {
        if (scheme + 3 > at) return std::nullopt;
        return std::pair{scheme + 3, at};
    }
    // Without a scheme only "user:password@": a mail address stays.
    const std::string_view before = word.substr(0, at);
    if (before.find(':') == std::string_view::npos || before.find('/') != std::string_view::npos)
        return std::nullopt;
    return std::pair{std::size_t{0}, at};
}

}  // namespace

std::string VTLogicalError::redactedURLCredentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (isSpace(text[i]) || text[i] == '"' || text[i] == '\'') {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !isSpace(text[end]) && text[end] != '"' && text[end] != '\'')
            ++end;
        const std::string_view word = text.substr(i, end - i);
        if (auto range = userInformation(word); range && range->second > range->first) {
            out.append(word.substr(0, range->first));
            out.append(kRedacted);
            out.append(word.substr(range->second));
        } else {
            out.append(word);
        }
        i = end;
    }
    return out;
}

std::string VTLogicalError::redactedEnvironmentValue(std::string_view name,
                                                     std::string_view value) {
    if (namesSecret(name)) return std::string(kRedacted);
    return redactedURLCredentials(value);
}

std::string VTLogicalError::redactedArgument(std::string_view argument) {
    // "--api-key=..." names its credential as a variable does.
    const std::size_t equals = argument.find('=');
    if (argument.size() > 1 && argument[0] == '-' && equals != std::string_view::npos &&
        namesSecret(argument.substr(0, equals)))
        return std::string(argument.substr(0, equals + 1)) + std::string(kRedacted);
    return redactedURLCredentials(argument);
}

std::optional<platform::Date> VTLogicalError::modificationDateOfFile(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return platform::Date{static_cast<double>(st.st_mtim.tv_sec) +
                          static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
}

std::string VTLogicalError::processLaunchText() {
    const std::string end = "--------------------- End -------------------\n\n";
    std::string text = "------------- Process arguments -------------\n";
    for (const std::string& argument : processArguments())
        text += "\"" + redactedArgument(argument) + "\"\n";
    text += end;

    text += "----------- Process environment -------------\n";
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string pair = *entry;
        const auto equals = pair.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = pair.substr(0, equals);
        text += name + "=\"" + redactedEnvironmentValue(name, pair.substr(equals + 1)) + "\"\n";
    }
    text += end;

    text += "-------- Process runtime environment --------\n\n";
    text += "GID  = " + std::to_string(getgid()) + "\n";
    text += "UID  = " + std::to_string(getuid()) + "\n";
    text += "EUID = " + std::to_string(geteuid()) + "\n";
    const pid_t parent = getppid();
    text += "PPID = " + std::to_string(parent) + " (" +
            linkTarget("/proc/" + std::to_string(parent) + "/exe") + ")\n";
    text += "CWD  = " + workingDirectory() + "\n";
    text += end;
    return text;
}

void VTLogicalError::addDetails() {
    VTErrorProperties& summary = summaryData();
    summary.setProcessID(static_cast<std::int32_t>(getpid()));
    summary.setProcessUID(static_cast<std::uint32_t>(getuid()));

    const std::string executable = linkTarget("/proc/self/exe");
    if (!executable.empty()) {
        const std::string path = std::filesystem::path(executable).lexically_normal().string();
        const auto slash = path.rfind('/');
        summary.setProcessName(slash == std::string::npos ? path : path.substr(slash + 1));
        summary.setProcessImagePath(path);
        if (auto date = modificationDateOfFile(path)) summary.setProcessTimestamp(*date);
        summary.setProcessVersion(VTBundleUtilities::executableVersionForURL(path));
    }
    if (!summary.processVersion())
        summary.setProcessVersion(
            VTBundleUtilities::bundleVersion(platform::Bundle::mainBundle()->infoDictionary()));

    summary.setThreadNumber(static_cast<std::int32_t>(syscall(SYS_gettid)));
    char name[128] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) summary.setThreadName(name);

    timespec boot{};
    if (clock_gettime(CLOCK_BOOTTIME, &boot) == 0)
        summary.setSystemUptime(static_cast<double>(boot.tv_sec) +
                                static_cast<double>(boot.tv_nsec) / 1e9);
    summary.setProcessUID(static_cast<std::uint32_t>(getuid()));

    const std::string text = processLaunchText();
    platform::Dictionary info{
        {std::string(VTErrorDataInfoMIMETypeKey), "text/plain"},
        {std::string(VTErrorDataInfoDescriptionKey), "Information about the process launch state"}};
    // Even redacted, a root process's environment is for root's eyes: the
    // text is readable by its owner only. A submission by another user then
    // sends the report without it (an unreadable detail is left out).
    addDetailDataWithMode(platform::Data(text.begin(), text.end()),
                          std::string(VTErrorStreamProcessLaunch), info,
                          ::geteuid() == 0 ? 0600 : 0754, nullptr);
}
