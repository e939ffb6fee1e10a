#include "vterrtool/VTErrTool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "Platform/Dispatch/RunLoop.h"
#include "Platform/System/SharedFolder.h"
#include "Platform/Text/Unicode.h"
#include "Platform/Values/Error.h"
#include "Platform/Values/Json.h"
#include "VTErrorCreationLib/Utilities/VTCoding.h"
#include "VTErrorCreationLib/Utilities/VTVersionUtilities.h"
#include "VTErrorCreationLib/VTClient.h"
#include "VTErrorCreationLib/VTErrorData.h"
#include "VTErrorCreationLib/VTErrorFolder.h"
#include "VTErrorCreationLib/VTErrorInstance.h"
#include "VTErrorCreationLib/VTErrorPayload.h"
#include "VTErrorCreationLib/VTLocalSettingsClient.h"
#include "VTErrorCreationLib/VTLogicalError.h"
#include "VTSubmissionLib/Archive/VTArchive.h"
#include "VTSubmissionLib/VTSubmissionFormat.h"
#include "VTSubmissionLib/VTSubmissionSession.h"

namespace vterrtool {

namespace {

int usage(std::FILE* err) {
    std::fprintf(err,
                 "usage: vterrtool make --base BASE\n"
                 "       vterrtool pack --error ERROR-FOLDER --out FILE.7z [--store]\n"
                 "       vterrtool unpack FILE.7z FOLDER\n"
                 "       vterrtool list --base BASE\n"
                 "       vterrtool clean --base BASE\n"
                 "       vterrtool submit --base BASE [--gateway URL] [--upload-gateway URL]\n");
    return 2;
}

/// An error with the chain of its underlying errors; an errno among them
/// is named.
std::string reasonText(const platform::Error& failure) {
    std::string text;
    for (const platform::Error* e = &failure; e; e = e->underlyingError()) {
        if (!text.empty()) text += "; ";
        text += e->description();
        if ((e->domain() == platform::kPOSIXErrorDomain ||
             e->domain() == VTLibarchiveErrorDomain) &&
            e->code() > 0)
            text += std::string(" (") + platform::errnoText(static_cast<int>(e->code())) + ")";
    }
    return text;
}

/// `text` as the tool prints a path or a name, on one line: a
/// backslash, a control character (C0, DEL and C1) and a byte that is no
/// part of UTF-8 are escaped ("\\", "\n", "\t", "\r", "\xNN"), so a folder
/// whose name holds a line break cannot forge a line of the output.
std::string shown(std::string_view text) {
    auto hex = [](std::string& out, unsigned char c) {
        static constexpr char kDigits[] = "0123456789abcdef";
        out += "\\x";
        out += kDigits[c >> 4];
        out += kDigits[c & 0xf];
    };
    // The length of the UTF-8 sequence at `i`, 0 when there is none.
    auto sequence = [&](std::size_t i) -> std::size_t {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
        return n != 0 && platform::unicode::isValidUTF8(text.substr(i, n)) ? n : 0;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == '\n' || c == '\t' || c == '\r') {
            out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            hex(out, c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t n = sequence(i); n == 0) {
            hex(out, c);
            ++i;
        } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            // U+0080 to U+009F: the C1 controls.
            hex(out, c);
            hex(out, static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

/// What an errno of the folder functions means here.
std::string codeText(int code) {
    switch (code) {
        case ELOOP:
            return "a link, not followed";
        case ENOTDIR:
            return "not a folder";
        case ETIMEDOUT:
            return "still not removed after a minute, given up";
        case ESTALE:
            return "a folder in it was moved away meanwhile";
        default:
            return platform::errnoText(code);
    }
}

std::string absolute(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::absolute(path, ignored).lexically_normal().string();
}

int makeError(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    if (args.size() != 3 || args[1] != "--base") return usage(err);
    const std::string base = absolute(args[2]);
    VTSCDConfiguration configuration = VTSCDConfiguration::hardcodedConfigurationUsingPath(base);
    if (configuration.basePath() && *configuration.basePath() != base)
        std::fprintf(err, "vterrtool: %s is not root's to save into; saving into %s\n",
                     shown(base).c_str(), shown(*configuration.basePath()).c_str());
    auto client = VTClient::embeddedClientWithConfig(std::move(configuration), nullptr);
    // What an error ping needs of the product and the machine.
    client->setProductName(std::string("vterrtool"));
    client->setProductVersion(std::string("1.0.0"));
    client->setMachineID(VTUUID().UUIDString());
    client->setMid(VTUUID().UUIDString());
    platform::Error failure;
    auto error = client->createLogicalErrorInComponent(
        "vterrtool", reinterpret_cast<const void*>(&makeError), 0x7674, 1, false, &failure);
    if (!error) {
        std::fprintf(err, "vterrtool: no error made: %s\n",
                     failure.empty() ? "error reporting is off for this base"
                                     : shown(failure.description()).c_str());
        return 1;
    }
    error->addParameterDataWithKey("tool", "vterrtool", nullptr);
    const std::string notes = "Made by vterrtool for trying out payloads.\n";
    if (!error->addDetailData(platform::Data(notes.begin(), notes.end()), "Notes",
                              std::string("free text"), &failure) ||
        !error->save(&failure)) {
        std::fprintf(err, "vterrtool: %s\n", shown(failure.description()).c_str());
        return 1;
    }
    std::fprintf(out, "%s\n", shown(*error->fileURL()).c_str());
    return 0;
}

/// One saved error: its folder and whether it is final ("Submissions").
struct SavedError {
    std::string folder;
    bool final = false;
    VTErrorProperties summary;
};

/// An error folder that cannot be opened as an error, and why.
struct DamagedError {
    std::string folder;
    std::string reason;
};

/// Decodes one of an error folder's own files; the reason it cannot be.
template <class T>
std::optional<T> decodeIn(const platform::SharedFolder& folder, std::string_view name,
                          std::string* reason) {
    platform::Data bytes;
    if (!folder.readFile(name, bytes)) {
        const int code = errno;
        // What SharedFolder::openTrustedFile refuses, said in words.
        const char* refused = code == ELOOP    ? "a link"
                              : code == EINVAL ? "not a regular file"
                              : code == EMLINK ? "a second name of another file"
                              : code == EPERM  ? "a file of another user"
                                               : nullptr;
        *reason = code == ENOENT ? "no " + std::string(name)
                  : refused      ? std::string(name) + " refused: " + refused +
                                  ", not a file of the error folder's own"
                            : std::string(name) + " unreadable (" + platform::errnoText(code) + ")";
        return std::nullopt;
    }
    if (bytes.empty()) {
        *reason = "empty " + std::string(name);
        return std::nullopt;
    }
    platform::Error failure;
    auto object = VTCodingUtilities::objectWithData<T>(bytes, &failure);
    if (!object)
        *reason = std::string(name) + " does not decode (" + failure.localizedDescription() + ")";
    return object;
}

/// An entry where a bucket or an error folder should be that is none or
/// cannot be opened, and why: it is named, never skipped in silence.
struct SkippedEntry {
    std::string path;
    std::string reason;
};

/// Why the entry `name` of `folder` (status `st`) is no folder.
std::string kindText(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a link, not a folder";
    if (S_ISREG(st.st_mode)) return "a plain file, not a folder";
    return "not a folder";
}

/// The folder `name` of `parent`, opened by descriptor and listed (sorted);
/// nullopt, with the entry in `skipped`, when it is no folder or cannot be
/// opened or read. An entry gone meanwhile is passed over.
std::optional<std::pair<platform::SharedFolder, std::vector<std::string>>> listedChild(
    const platform::SharedFolder& parent, const std::string& name,
    std::vector<SkippedEntry>* skipped) {
    using platform::SharedFolder;
    struct stat st {};
    if (!parent.statEntry(name, &st)) {
        if (errno != ENOENT) skipped->push_back({parent.pathOf(name), platform::errnoText(errno)});
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        skipped->push_back({parent.pathOf(name), kindText(st)});
        return std::nullopt;
    }
    platform::Error failure;
    auto folder = parent.child(name, SharedFolder::Trust::Any, &failure);
    auto names = folder ? folder->entries(&failure) : std::nullopt;
    if (!names) {
        const int code = SharedFolder::errorCode(failure);
        if (code != ENOENT)
            skipped->push_back({parent.pathOf(name), "cannot be opened (" + codeText(code) + ")"});
        return std::nullopt;
    }
    std::sort(names->begin(), names->end());
    return std::make_pair(std::move(*folder), std::move(*names));
}

/// The error folders under the base's "Errors" and "Submissions" folders
/// (their buckets, and root's buckets beside them), read by descriptor:
/// the whole ones, the damaged ones, and the entries that are no folder or
/// cannot be opened; `bucketPaths`, when given, receives the path of every
/// bucket read.
void savedErrors(const VTSCDConfiguration& configuration, std::vector<SavedError>* whole,
                 std::vector<DamagedError>* damaged, std::vector<SkippedEntry>* skipped,
                 std::vector<std::string>* bucketPaths = nullptr) {
    using platform::SharedFolder;
    const std::pair<std::optional<std::string>, bool> roots[] = {
        {configuration.undetailedLogicalErrorsPath(), false}, {configuration.errorsPath(), true}};
    for (const auto& [rootPath, final] : roots) {
        if (!rootPath) continue;
        platform::Error failure;
        auto root = SharedFolder::open(*rootPath, SharedFolder::Trust::Any, &failure);
        auto buckets = root ? root->entries(&failure) : std::nullopt;
        if (!buckets) {
            // A base without the folder holds no error of that kind.
            const int code = SharedFolder::errorCode(failure);
            if (code != ENOENT)
                skipped->push_back({*rootPath, "cannot be opened (" + codeText(code) + ")"});
            continue;
        }
        std::sort(buckets->begin(), buckets->end());
        for (const std::string& name : *buckets) {
            auto bucket = listedChild(*root, name, skipped);
            if (!bucket) continue;
            if (bucketPaths) bucketPaths->push_back(bucket->first.path());
            for (const std::string& uuid : bucket->second) {
                // A hidden name is a save still being copied into place.
                if (uuid.front() == '.') continue;
                auto folder = listedChild(bucket->first, uuid, skipped);
                if (!folder) continue;
                std::string reason;
                auto summary =
                    decodeIn<VTErrorProperties>(folder->first, vtfolder::kSummaryFileName, &reason);
                if (summary &&
                    decodeIn<VTErrorData>(folder->first, vtfolder::kDataFileName, &reason))
                    whole->push_back({folder->first.path(), final, std::move(*summary)});
                else if (damaged)
                    damaged->push_back({folder->first.path(), std::move(reason)});
            }
        }
    }
}

void reportDamaged(const std::vector<DamagedError>& damaged,
                   const std::vector<SkippedEntry>& skipped, std::FILE* err) {
    for (const DamagedError& d : damaged)
        std::fprintf(err, "vterrtool: damaged error folder %s: %s\n", shown(d.folder).c_str(),
                     shown(d.reason).c_str());
    for (const SkippedEntry& s : skipped)
        std::fprintf(err, "vterrtool: skipped %s: %s\n", shown(s.path).c_str(),
                     shown(s.reason).c_str());
}

/// The configuration of the existing base `base`: root's own base beside it
/// when that holds root's reports (VTSCDConfiguration::existingBasePath),
/// read from its "vtscd.dat" when there is a valid one. Nothing is made:
/// nullopt, with the reason on `err`, when there is no base.
std::optional<VTSCDConfiguration> configurationForBase(const std::string& base, std::FILE* err) {
    platform::Error failure;
    auto existing = VTSCDConfiguration::existingBasePath(base, &failure);
    if (!existing) {
        std::fprintf(err, "vterrtool: no error base at %s: %s (only make creates one)\n",
                     shown(base).c_str(),
                     codeText(platform::SharedFolder::errorCode(failure)).c_str());
        return std::nullopt;
    }
    if (*existing != base)
        std::fprintf(err, "vterrtool: root's reports for %s are in %s\n", shown(base).c_str(),
                     shown(*existing).c_str());
    if (auto c = VTSCDConfiguration::configurationWithContentsOfPath(*existing + "/vtscd.dat",
                                                                     *existing, nullptr, false))
        return *c;
    return VTSCDConfiguration(*existing);
}

std::string timeText(const std::optional<platform::Date>& date) {
    if (!date) return "-";
    std::time_t t = static_cast<std::time_t>(date->secondsSince1970);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "-";
    return buf;
}

/// The saved errors of the arguments "<command> --base B", as savedErrors()
/// finds them. The exit status for other arguments (2) or a missing base
/// (1, said on `err`), with nothing read or made.
std::optional<int> savedErrorsOfBase(const std::vector<std::string>& args,
                                     std::vector<SavedError>* whole,
                                     std::vector<DamagedError>* damaged,
                                     std::vector<SkippedEntry>* skipped, std::FILE* err,
                                     std::vector<std::string>* buckets = nullptr) {
    if (args.size() != 3 || args[1] != "--base") return usage(err);
    auto configuration = configurationForBase(absolute(args[2]), err);
    if (!configuration) return 1;
    savedErrors(*configuration, whole, damaged, skipped, buckets);
    return std::nullopt;
}

int list(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    std::vector<SavedError> whole;
    std::vector<DamagedError> damaged;
    std::vector<SkippedEntry> skipped;
    if (auto status = savedErrorsOfBase(args, &whole, &damaged, &skipped, err)) return *status;
    // Folders that are no whole error are named, not skipped in silence:
    // "clean" removes them.
    reportDamaged(damaged, skipped, err);
    for (const SavedError& e : whole) {
        const VTErrorProperties& s = e.summary;
        std::fprintf(out, "%s %s type=%llu product=%s time=%s %s\n",
                     VTStringUtilities::stringWithBucketID(s.bucketId()).c_str(),
                     s.failureUUID() ? s.failureUUID()->UUIDString().c_str() : "-",
                     static_cast<unsigned long long>(s.failureType()),
                     shown(s.productName().value_or("-")).c_str(),
                     timeText(s.failureTime()).c_str(), e.final ? "final" : "not-final");
    }
    return 0;
}

int clean(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    using platform::SharedFolder;
    std::vector<SavedError> whole;
    std::vector<DamagedError> damaged;
    std::vector<SkippedEntry> skipped;
    std::vector<std::string> buckets;
    if (auto status = savedErrorsOfBase(args, &whole, &damaged, &skipped, err, &buckets))
        return *status;
    reportDamaged({}, skipped, err);
    int status = 0;
    // What a save killed while it copied across file systems left under a
    // hidden name: this user's copies that nobody has touched for a while.
    for (const std::string& path : buckets) {
        auto bucket = vtfolder::openFolder(path, SharedFolder::Trust::Any, nullptr);
        if (!bucket) continue;
        if (const int n = vtfolder::removeStaleCopies(*bucket, std::time(nullptr))) {
            std::fprintf(out, "removed %d unfinished %s in %s\n", n, n == 1 ? "copy" : "copies",
                         shown(path).c_str());
            vtfolder::removeEmptyBucket(*bucket);
        }
    }
    for (const DamagedError& d : damaged) {
        // By descriptor from the bucket held open, never following a link.
        platform::Error failure;
        auto bucket =
            vtfolder::openFolder(vtfolder::parentOf(d.folder), SharedFolder::Trust::Any, &failure);
        std::string failed;
        const int code = bucket ? bucket->removeTree(vtfolder::nameOf(d.folder), true, &failed)
                                : SharedFolder::errorCode(failure);
        if (code == 0) {
            std::fprintf(out, "removed %s (%s)\n", shown(d.folder).c_str(),
                         shown(d.reason).c_str());
            vtfolder::removeEmptyBucket(*bucket);
        } else {
            // The entry the removal stopped at, and why.
            const std::string where =
                bucket ? bucket->pathOf(failed) : vtfolder::parentOf(d.folder);
            std::fprintf(err, "vterrtool: %s not removed: %s: %s\n", shown(d.folder).c_str(),
                         shown(where).c_str(), codeText(code).c_str());
            status = 1;
        }
    }
    return status;
}

/// The text of a submission result code.
const char* resultText(std::int32_t code) {
    switch (code) {
        case kVTSubmissionResultPingFailed:
            return "ping failed";
        case kVTSubmissionResultPinged:
            return "pinged";
        case kVTSubmissionResultThrottled:
            return "throttled";
        case kVTSubmissionResultPayloadTooLarge:
            return "payload too large";
        case kVTSubmissionResultUploaded:
            return "uploaded";
        case kVTSubmissionResultUploadFailed:
            return "upload failed";
        case kVTSubmissionResultBadResponse:
            return "unusable ping response";
        case kVTSubmissionResultInvalidError:
            return "invalid error record";
        default:
            return "unknown result";
    }
}

/// Prints every delegate call as one JSON line.
class JsonLines : public VTSubmissionSessionDelegate {
  public:
    explicit JsonLines(std::FILE* out) : out_(out) {}
    void sessionDidStart(VTSubmissionSession&) override { line("sessionDidStart", nullptr); }
    void willBeginPingForError(VTSubmissionSession&, VTError& e) override {
        line("willBeginPing", &e);
    }
    void didFinishPingForError(VTSubmissionSession&, VTError& e,
                               const platform::Error& f) override {
        line("didFinishPing", &e, &f);
    }
    void willBeginUploadForError(VTSubmissionSession&, VTError& e) override {
        line("willBeginUpload", &e);
    }
    void didFinishUploadForError(VTSubmissionSession&, VTError& e,
                                 const platform::Error& f) override {
        line("didFinishUpload", &e, &f);
    }
    void didFinishProcessingError(VTSubmissionSession&, VTError& e, std::int32_t code,
                                  const platform::Error& f) override {
        line("didFinishProcessing", &e, &f, code);
        std::lock_guard lock(mutex_);
        if (e.summaryData().failureUUID())
            results_[e.summaryData().failureUUID()->UUIDString()] = {code, f};
    }
    void sessionDidEnd(VTSubmissionSession&, const platform::Error& f) override {
        line("sessionDidEnd", nullptr, &f);
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            failed_ = !f.empty();
        }
        platform::RunLoop::stop();
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    bool failed() {
        std::lock_guard lock(mutex_);
        return failed_;
    }
    /// The result of the error with that UUID text, when it was processed.
    std::optional<std::pair<std::int32_t, platform::Error>> result(const std::string& uuid) {
        std::lock_guard lock(mutex_);
        auto it = results_.find(uuid);
        if (it == results_.end()) return std::nullopt;
        return it->second;
    }

  private:
    void line(const char* event, VTError* e, const platform::Error* f = nullptr,
              std::optional<std::int32_t> code = std::nullopt) {
        platform::Dictionary d;
        d["event"] = platform::Value(event);
        if (e && e->summaryData().failureUUID())
            d["error"] = platform::Value(e->summaryData().failureUUID()->UUIDString());
        if (code) d["resultCode"] = platform::Value(static_cast<std::int64_t>(*code));
        if (f && !f->empty()) {
            d["errorDomain"] = platform::Value(f->domain());
            d["errorCode"] = platform::Value(static_cast<std::int64_t>(f->code()));
        }
        auto text = platform::json::serialize(platform::Value(std::move(d)),
                                              platform::json::WriteStyle::Compact, nullptr);
        std::lock_guard lock(mutex_);
        std::fprintf(out_, "%s\n", text ? text->c_str() : "{}");
        // Each line goes out at once. A failed write leaves the stream's error
        // flag set, which run() checks at the end.
        (void)std::fflush(out_);
    }

    std::FILE* out_;
    std::mutex mutex_;
    bool ended_ = false;
    bool failed_ = false;
    std::map<std::string, std::pair<std::int32_t, platform::Error>> results_;
};

int submit(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    std::optional<std::string> base, ping, upload;
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--base")
            base = absolute(args[i + 1]);
        else if (args[i] == "--gateway")
            ping = args[i + 1];
        else if (args[i] == "--upload-gateway")
            upload = args[i + 1];
        else
            return usage(err);
    }
    if (!base || args.size() % 2 == 0) return usage(err);
    auto existing = configurationForBase(*base, err);
    if (!existing) return 1;
    VTSCDConfiguration configuration = std::move(*existing);
    if (ping || upload) {
        std::vector<VTGateway> gateways;
        for (const VTGateway& g : configuration.gateways())
            if ((g.type() == kVTGatewayTypePing && !ping) ||
                (g.type() == kVTGatewayTypeUpload && !upload))
                gateways.push_back(g);
        const std::pair<std::optional<std::string>, std::int32_t> given[] = {
            {ping, kVTGatewayTypePing}, {upload, kVTGatewayTypeUpload}};
        for (const auto& [url, type] : given) {
            if (!url) continue;
            auto gateway = VTGateway::initWithTypePriorityURL(type, 0, *url);
            if (!gateway) {
                std::fprintf(err, "vterrtool: not a gateway URL: %s\n", shown(*url).c_str());
                return 2;
            }
            gateways.push_back(*gateway);
        }
        configuration.setGateways(std::move(gateways));
    }
    std::vector<SavedError> saved;
    std::vector<DamagedError> damaged;
    std::vector<SkippedEntry> skipped;
    savedErrors(configuration, &saved, &damaged, &skipped);
    reportDamaged(damaged, skipped, err);
    auto client = VTClient::embeddedClientWithConfig(configuration, nullptr);
    platform::Error failure;
    auto settings =
        VTLocalSettingsClient::initWithConfiguration(client->scdConfiguration(), &failure);
    if (!settings) {
        std::fprintf(err, "vterrtool: no settings: %s\n", shown(failure.description()).c_str());
        return 1;
    }
    auto session = VTSubmissionSession::initWithClient(client, settings);
    auto lines = std::make_shared<JsonLines>(out);
    session->setDelegate(lines);
    std::vector<std::string> submitted;
    bool undelivered = false;
    for (const SavedError& e : saved) {
        auto error = client->createErrorFromPersistentData(e.folder, e.final ? 0 : 1, &failure);
        if (error) {
            session->submitError(error);
            submitted.push_back(e.summary.failureUUID() ? e.summary.failureUUID()->UUIDString()
                                                        : e.folder);
        } else {
            std::fprintf(err, "vterrtool: %s not opened: %s\n", shown(e.folder).c_str(),
                         shown(failure.description()).c_str());
            undelivered = true;
        }
    }
    if (!session->start(&failure)) {
        std::fprintf(err, "vterrtool: the session did not start: %s\n",
                     shown(failure.description()).c_str());
        session->cancel();
        return 1;
    }
    session->finish();
    while (!lines->ended()) platform::RunLoop::run();
    // One line per error: the session's own success says nothing about an
    // upload that the gateway cut off.
    for (const std::string& uuid : submitted) {
        auto result = lines->result(uuid);
        if (!result) {
            std::fprintf(err, "vterrtool: %s: not processed\n", shown(uuid).c_str());
            undelivered = true;
            continue;
        }
        const auto& [code, reason] = *result;
        const bool delivered =
            code == kVTSubmissionResultPinged || code == kVTSubmissionResultUploaded;
        undelivered = undelivered || !delivered;
        std::fprintf(err, "vterrtool: %s: result %d (%s)%s%s\n", shown(uuid).c_str(), code,
                     resultText(code), reason.empty() ? "" : ": ",
                     reason.empty() ? "" : shown(reasonText(reason)).c_str());
    }
    return lines->failed() || undelivered ? 1 : 0;
}

int pack(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    std::optional<std::string> folder, file;
    bool store = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--store")
            store = true;
        else if (args[i] == "--error" && i + 1 < args.size())
            folder = absolute(args[++i]);
        else if (args[i] == "--out" && i + 1 < args.size())
            file = absolute(args[++i]);
        else
            return usage(err);
    }
    if (!folder || !file) return usage(err);
    // Both files below the folder opened once, each as a file the folder
    // holds in its own right: the folder may be another user's, in a base
    // every user writes to.
    platform::Error failure;
    auto opened =
        platform::SharedFolder::open(*folder, platform::SharedFolder::Trust::Any, &failure);
    std::string reason;
    std::optional<VTErrorProperties> properties;
    std::optional<VTErrorData> data;
    if (opened) {
        properties = decodeIn<VTErrorProperties>(*opened, vtfolder::kSummaryFileName, &reason);
        if (properties) data = decodeIn<VTErrorData>(*opened, vtfolder::kDataFileName, &reason);
    } else {
        reason = failure.description();
    }
    if (!properties || !data) {
        std::fprintf(err, "vterrtool: %s is no saved error: %s\n", shown(*folder).c_str(),
                     shown(reason).c_str());
        return 1;
    }
    auto error = VTErrorInstance::loadWithProperties(std::move(properties), std::move(data),
                                                     *folder, nullptr, 1);
    VTSCDConfiguration configuration;
    configuration.setCompressPayload(!store);
    auto payload = VTErrorPayload::payloadFileWithError(error, *file, configuration, &failure);
    if (!payload) {
        std::fprintf(err, "vterrtool: packing failed: %s\n",
                     failure.empty() ? "nothing to pack" : reasonText(failure).c_str());
        return 1;
    }
    std::fprintf(out, "%s: %llu entries, %llu bytes of details\n", file->c_str(),
                 static_cast<unsigned long long>(payload->numberOfFiles()),
                 static_cast<unsigned long long>(payload->uncompressedSize()));
    return 0;
}

int unpack(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    if (args.size() != 3) return usage(err);
    const std::string file = absolute(args[1]);
    const std::string folder = absolute(args[2]);
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    auto client = VTClient::embeddedClientWithConfig(
        VTSCDConfiguration::hardcodedConfigurationUsingPath(folder), nullptr);
    platform::Error failure;
    auto payload = VTErrorPayload::payloadWithPayloadURL(file, folder, *client, &failure);
    if (!payload) {
        std::fprintf(err, "vterrtool: unpacking failed%s%s\n", failure.empty() ? "" : ": ",
                     failure.empty() ? "" : shown(failure.description()).c_str());
        return 1;
    }
    std::fprintf(out, "%s\n%s\n", shown(*payload->error()->fileURL()).c_str(),
                 payload->error()->summaryData().description().c_str());
    return 0;
}

int runCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    if (args.empty()) return usage(err);
    if (args[0] == "make") return makeError(args, out, err);
    if (args[0] == "pack") return pack(args, out, err);
    if (args[0] == "unpack") return unpack(args, out, err);
    if (args[0] == "list") return list(args, out, err);
    if (args[0] == "submit") return submit(args, out, err);
    if (args[0] == "clean") return clean(args, out, err);
    return usage(err);
}

}  // namespace

int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    const int status = runCommand(args, out, err);
    // A failed write leaves the stream's error flag set: results that did not
    // all reach `out` are a failure.
    if (status == 0 && (std::fflush(out) != 0 || std::ferror(out))) {
        std::fprintf(err, "vterrtool: cannot write the results\n");
        return 1;
    }
    return status;
}

}  // namespace vterrtool
