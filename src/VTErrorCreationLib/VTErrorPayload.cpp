#include "VTErrorCreationLib/VTErrorPayload.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/System/FileAttributes.h"
#include "Platform/System/Paths.h"
#include "Platform/Values/Value.h"
#include "VTErrorCreationLib/Utilities/VTFileManagerUtilities.h"
#include "VTErrorCreationLib/Utilities/VTLog.h"
#include "VTErrorCreationLib/VTClient.h"
#include "VTErrorCreationLib/VTErrorData.h"
#include "VTErrorCreationLib/VTErrorFolder.h"
#include "VTErrorCreationLib/VTErrorInstance.h"
#include "VTSubmissionLib/Archive/VTArchive.h"

namespace {

constexpr std::chrono::milliseconds kLoadDelay{1500};

std::mutex gSleeperMutex;
VTErrorPayload::Sleeper gSleeper;

void sleepBeforeLoading() {
    VTErrorPayload::Sleeper sleeper;
    {
        std::lock_guard<std::mutex> lock(gSleeperMutex);
        sleeper = gSleeper;
    }
    if (sleeper)
        sleeper(kLoadDelay);
    else
        std::this_thread::sleep_for(kLoadDelay);
}

std::uint64_t payloadFlags(const VTSCDConfiguration& configuration) {
    return configuration.compressPayload() ? kVTArchiveFlagPayload
                                           : kVTArchiveFlagPayload | kVTArchiveFlagStore;
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view kFinderFile = ".DS_Store";

// What a payload may hold: an error folder's own files and its details,
// each a regular file named by one plain name, every name once. The
// refusal of one entry, or "" when it has its place.
class PayloadEntries {
  public:
    std::string refusal(const std::string& path, const platform::Dictionary& attributes) {
        if (path.empty()) return "Payload entry without a name";
        if (path.front() == '/') return "Payload entry with an absolute path: " + path;
        for (std::size_t at = 0; at <= path.size();) {
            const std::size_t end = std::min(path.find('/', at), path.size());
            if (path.compare(at, end - at, "..") == 0 && end - at == 2)
                return "Payload entry leading out of its folder: " + path;
            at = end + 1;
        }
        // Passed over when unpacking, wherever it lies.
        if (lastComponent(path) == kFinderFile) return {};
        if (path.find('/') != std::string::npos)
            return "Payload entry in a folder (an error folder holds none): " + path;
        auto type = attributes.find(platform::kFileType);
        if (type == attributes.end() || type->second.stringValue() != platform::kFileTypeRegular)
            return "Payload entry that is no regular file: " + path;
        if (path != vtfolder::kSummaryFileName && path != vtfolder::kDataFileName &&
            !vtfolder::isValidDetailIdentifier(path))
            return "Payload entry with a name no error file has: " + path;
        if (!seen_.insert(path).second) return "Payload entry named twice: " + path;
        return {};
    }
    // Why the entries seen make no error folder, or "".
    std::string missing() const {
        for (std::string_view own : {vtfolder::kSummaryFileName, vtfolder::kDataFileName})
            if (!seen_.count(std::string(own)))
                return "Payload without " + std::string(own) + ": it holds no error";
        return {};
    }

  private:
    std::set<std::string> seen_;
};

}  // namespace

void VTErrorPayload::setSleeper(Sleeper sleeper) {
    std::lock_guard<std::mutex> lock(gSleeperMutex);
    gSleeper = std::move(sleeper);
}

bool VTErrorPayload::archiveError(std::shared_ptr<VTError> error, VTArchiveCreation& archive,
                                  platform::Error* outError) {
    error_ = error;
    if (!error) return false;
    if (auto path = error->fileURL()) {
        // Both files from the folder opened once, by descriptor: the error
        // folder may be another user's, in folders other users can write.
        platform::Error openError;
        auto folder = platform::SharedFolder::open(VTArchiveFilePath(*path).value_or(*path),
                                                   platform::SharedFolder::Trust::Any, &openError);
        if (!folder) {
            platform::Error failure(std::string(VTArchiveErrorDomain), kVTArchiveErrorAttributes);
            failure.setUserInfoValue(std::string(platform::kURLErrorKey), *path);
            failure.setUnderlyingError(
                platform::Error::posixForURL(platform::SharedFolder::errorCode(openError), *path));
            platform::setError(outError, std::move(failure));
            return false;
        }
        for (const char* name : {"summary.vterr", "data.vterr"})
            if (!archive.addItemInFolder(*folder, name, outError)) return false;
        numberOfFiles_ += 2;
    }

    bool added = true;
    const std::int64_t sections[] = {kVTErrorDataKindDetail};
    error->enumerateData(sections, kVTErrorDataOptionFileAttributes,
                         [&](const std::string& identifier, const VTErrorDataValue& value,
                             const platform::Dictionary* info, bool& stop) {
                             if (!info || !value.stream) return;
                             auto attrs = info->find(VTErrorDataInfoAttributesKey);
                             if (attrs == info->end() || !attrs->second.asDictionary()) return;
                             const platform::Dictionary& attributes = *attrs->second.asDictionary();
                             auto size = attributes.find(platform::kFileSize);
                             if (size == attributes.end()) return;
                             uncompressedSize_ += size->second.uint64Value();
                             std::optional<std::string> originalPath;
                             if (auto original = info->find(VTErrorDataInfoOriginalPathKey);
                                 original != info->end() && original->second.isString())
                                 originalPath = original->second.stringValue();
                             platform::Error failure;
                             const bool ok =
                                 archive.addStream(*value.stream, identifier, std::nullopt,
                                                   originalPath, attributes, &failure);
                             ++numberOfFiles_;
                             if (!ok) {
                                 VTLog(LOG_ERR, "Could not add %s to the payload (%s)",
                                       identifier.c_str(), failure.description().c_str());
                                 platform::setError(outError, std::move(failure));
                                 added = false;
                                 stop = true;
                             }
                         });
    if (!added || numberOfFiles_ == 0) return false;
    return archive.save(outError);
}

std::optional<platform::DispatchData> VTErrorPayload::archiveError(
    std::shared_ptr<VTError> error, const VTSCDConfiguration& configuration,
    platform::Error* outError) {
    auto archive = VTMemoryArchive::archiveWithFlags(payloadFlags(configuration), nullptr);
    if (!archive) {
        platform::setError(
            outError, platform::Error(std::string(VTArchiveErrorDomain), kVTArchiveErrorSetup));
        return std::nullopt;
    }
    if (!archiveError(std::move(error), *archive, outError)) return std::nullopt;
    return archive->archiveData();
}

bool VTErrorPayload::archiveError(std::shared_ptr<VTError> error,
                                  const VTSCDConfiguration& configuration, const std::string& url,
                                  platform::Error* outError) {
    auto archive =
        VTFileArchive::archiveWithDestination(url, payloadFlags(configuration), outError);
    if (!archive) return false;
    if (archiveError(std::move(error), *archive, outError)) return true;
    // What was written is no payload: the writer is closed first (closing
    // may write more), then the file goes from the folder it was made in.
    archive->discard();
    archive.reset();
    return false;
}

std::shared_ptr<VTErrorPayload> VTErrorPayload::payloadDataWithError(
    std::shared_ptr<VTError> error, const VTSCDConfiguration& configuration,
    std::optional<platform::DispatchData>* data, platform::Error* outError) {
    auto payload = std::make_shared<VTErrorPayload>();
    payload->setError(error);
    auto bytes = payload->archiveError(std::move(error), configuration, outError);
    if (data) *data = std::move(bytes);
    return payload;
}

std::shared_ptr<VTErrorPayload> VTErrorPayload::payloadFileWithError(
    std::shared_ptr<VTError> error, const std::string& url, const VTSCDConfiguration& configuration,
    platform::Error* outError) {
    auto payload = std::make_shared<VTErrorPayload>();
    payload->setError(error);
    if (!payload->archiveError(std::move(error), configuration, url, outError)) return nullptr;
    return payload;
}

bool VTErrorPayload::unarchivePayloadInArchive(VTArchiveReading& archive,
                                               const std::string& folderURL,
                                               platform::Error* outError,
                                               std::string* unpackedFolder) {
    auto destination = VTArchiveFilePath(folderURL);
    if (!destination) {
        platform::setError(outError, platform::Error(std::string(VTArchiveErrorDomain),
                                                     kVTArchiveErrorDestination));
        return false;
    }
    // Every entry is judged from the headers before anything is made or
    // written: an archive with anything but an error folder's files, or
    // larger than the reader allows, leaves no trace.
    PayloadEntries entries;
    if (!archive.checkEntries(
            [&entries](const char* path, const platform::Dictionary& attributes) {
                return entries.refusal(path, attributes);
            },
            outError))
        return false;
    if (std::string why = entries.missing(); !why.empty()) {
        VTLog(LOG_ERR, "Archive refused: %s", why.c_str());
        platform::setError(outError,
                           platform::Error(std::string(VTArchiveErrorDomain), kVTArchiveErrorRead,
                                           {{std::string(platform::kLocalizedDescriptionKey),
                                             platform::Value(why)}}));
        return false;
    }
    // A private folder of our own: a failure removes it and nothing else of
    // the caller's folder.
    auto folder = VTFileManagerUtilities::createTemporaryDirectoryAtPath(*destination, outError);
    if (!folder) return false;
    const std::int64_t extracted = archive.extractToDirectory(
        *folder, 4,
        [this](const char* path, const platform::Dictionary& attributes) {
            if (lastComponent(path) == kFinderFile) return false;
            ++numberOfFiles_;
            if (auto size = attributes.find(platform::kFileSize); size != attributes.end())
                uncompressedSize_ += size->second.uint64Value();
            return true;
        },
        outError);
    if (extracted <= 0) {
        VTFileManagerUtilities::removeDirectoryHierarchyAtPath(*folder, true, nullptr);
        return false;
    }
    if (unpackedFolder) *unpackedFolder = *folder;
    return true;
}

bool VTErrorPayload::unarchivePayload(const std::string& payloadURL, const std::string& folderURL,
                                      platform::Error* outError, std::string* unpackedFolder) {
    auto archive = VTImmutableFileArchive::archiveWithSource(payloadURL, 0, outError);
    if (!archive) return false;
    return unarchivePayloadInArchive(*archive, folderURL, outError, unpackedFolder);
}

std::shared_ptr<VTErrorPayload> VTErrorPayload::payloadWithPayloadURL(const std::string& payloadURL,
                                                                      const std::string& folderURL,
                                                                      VTClient& client,
                                                                      platform::Error* outError) {
    auto payload = std::make_shared<VTErrorPayload>();
    std::string folder;
    if (!payload->unarchivePayload(payloadURL, folderURL, outError, &folder)) return nullptr;
    sleepBeforeLoading();
    auto error = client.createErrorFromPersistentData(folder, 0, outError);
    if (!error) {
        VTLog(LOG_ERR, "Could not create error with data at %s", folder.c_str());
        VTFileManagerUtilities::removeDirectoryHierarchyAtPath(folder, true, nullptr);
        return nullptr;
    }
    payload->setError(std::move(error));
    return payload;
}
