// The error folders lie in a temporary folder that every user of the machine
// shares: what a root run writes there must stay root's, and what a report
// says about the process must not hand out its credentials.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "VTClientTestSupport.h"
#include "VTErrorCreationLib/VTErrorFolder.h"
#include "VTErrorCreationLib/VTLogicalError.h"
#include "VTErrorCreationLib/VTSettingsFile.h"
#include "VTErrorInstanceTestSupport.h"
#include "support/UnprivilegedChild.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::shared_ptr<VTLogicalError> logicalError(const std::shared_ptr<VTClient>& client) {
    return VTLogicalError::errorInComponent("Shared", reinterpret_cast<const void*>(&logicalError),
                                            7, 1, client, false, nullptr);
}

std::size_t entriesIn(const std::string& folder) {
    std::error_code ec;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder, ec), fs::directory_iterator()));
}

}  // namespace

TEST(VTSharedErrorFolders, ARootRunLeavesStickySharedFoldersAndKeepsItsEnvironmentPrivate) {
    if (geteuid() != 0) GTEST_SKIP() << "what a root run leaves behind";
    vtclienttest::ClientTree tree;
    auto client = tree.client();
    auto error = logicalError(client);
    ASSERT_TRUE(error);
    platform::Error failure;
    ASSERT_TRUE(error->save(&failure)) << failure.description();
    const std::string saved = *error->fileURL();
    ASSERT_TRUE(error->finalize(&failure)) << failure.description();
    auto second = logicalError(client);
    ASSERT_TRUE(second && second->save(&failure)) << failure.description();

    for (const char* folder : {"Errors", "Submissions", "CrashDumps"})
        EXPECT_EQ(vttest::modeOf(tree.base() + "/" + folder), 01777u) << folder;
    EXPECT_EQ(vttest::modeOf(vtfolder::parentOf(*error->fileURL())), 01777u) << "final bucket";
    EXPECT_EQ(vttest::modeOf(vtfolder::parentOf(*second->fileURL())), 01777u) << "bucket";
    EXPECT_NE(saved, *error->fileURL());
    for (const auto& e : {error, second})
        EXPECT_EQ(vttest::modeOf(*e->fileURL() + "/ProcessLaunch"), 0600u)
            << "a root run's environment is for root only";
}

TEST(VTSharedErrorFolders, ARootRunNeverWritesWhereAnotherUserCanRedirectItAndKeepsItsReport) {
    if (geteuid() != 0) GTEST_SKIP() << "the other user is played by a child at uid 65534";
    struct Case {
        const char* what;
        bool rootMadeTheBaseFirst;
        // Run as the other user; `base` is to be the error base, `target` a
        // folder only root may enter.
        std::function<bool(const std::string& base, const std::string& target)> plant;
    } cases[] = {
        {"the base is another user's, its Errors a link to a root-only folder", false,
         [](const std::string& base, const std::string& target) {
             return mkdir(base.c_str(), 0777) == 0 &&
                    symlink(target.c_str(), (base + "/Errors").c_str()) == 0 &&
                    mkdir((base + "/Submissions").c_str(), 0777) == 0;
         }},
        {"the base is a link", false,
         [](const std::string& base, const std::string& target) {
             return symlink(target.c_str(), base.c_str()) == 0;
         }},
        {"the base is a plain file", false,
         [](const std::string& base, const std::string&) {
             const int fd = open(base.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
             return fd >= 0 && close(fd) == 0;
         }},
        {"a bucket in root's Errors is a link", true,
         [](const std::string& base, const std::string& target) {
             return symlink(target.c_str(), (base + "/Errors/00000007").c_str()) == 0 &&
                    symlink(target.c_str(), (base + "/Submissions/00000007").c_str()) == 0;
         }},
        {"a bucket in root's Errors is another user's folder, with something in it", true,
         [](const std::string& base, const std::string&) {
             return mkdir((base + "/Errors/00000007").c_str(), 01777) == 0 &&
                    mkdir((base + "/Errors/00000007/theirs").c_str(), 0777) == 0 &&
                    mkdir((base + "/Submissions/00000007").c_str(), 01777) == 0 &&
                    // Root's fallback name taken in advance as well.
                    mkdir((base + "/Errors/00000007.0").c_str(), 01777) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vtclienttest::ClientTree tree;
        // The shared temporary folder (as /var/tmp) and a root-only folder.
        const std::string shared = tree.temp().file("shared");
        const std::string target = tree.temp().file("root-only");
        ASSERT_EQ(mkdir(shared.c_str(), 0), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        ASSERT_EQ(chmod(tree.temp().path().c_str(), 0755), 0);
        const std::string base = shared + "/base";
        if (c.rootMadeTheBaseFirst) (void)VTSCDConfiguration::hardcodedConfigurationUsingPath(base);
        ASSERT_EQ(testsupport::runUnprivileged([&] { return c.plant(base, target) ? 0 : 1; }), 0);

        vtclienttest::LogCapture log;
        auto client = VTClient::embeddedClientWithConfig(
            VTSCDConfiguration::hardcodedConfigurationUsingPath(base), nullptr);
        ASSERT_TRUE(client);
        auto error = std::make_shared<VTErrorInstance>(kVTFailureTypeLogicalError, 2, client);
        const VTUUID uuid = VTUUID::UUID();
        error->summaryData().setFailureUUID(uuid);
        error->summaryData().setBucketId(7);
        ASSERT_TRUE(error->addDetailData(platform::Data{'x'}, "Notes", std::nullopt, nullptr));
        platform::Error failure;
        const bool saved = error->save(&failure);
        EXPECT_EQ(entriesIn(target), 0u) << "root wrote into the folder the link names";
        // Another user's base: nothing of root's goes there at all; root's
        // report goes into a base of root's own beside it. A squatted
        // bucket: into a bucket of root's own beside it. Every reader finds
        // it there.
        ASSERT_TRUE(saved) << failure.description();
        const std::string bucket = vtfolder::parentOf(*error->fileURL());
        const std::string home = vtfolder::parentOf(vtfolder::parentOf(bucket));
        if (!c.rootMadeTheBaseFirst) {
            EXPECT_EQ(vtfolder::parentOf(home), shared);
            EXPECT_EQ(home.size(), base.size() + 7) << home;
            EXPECT_EQ(home.rfind(base + ".", 0), 0u) << home;
            struct stat own {};
            ASSERT_EQ(lstat(home.c_str(), &own), 0);
            EXPECT_TRUE(S_ISDIR(own.st_mode));
            EXPECT_EQ(own.st_uid, 0u);
            EXPECT_EQ(VTSCDConfiguration::existingBasePath(base, nullptr), home);
            EXPECT_EQ(VTSCDConfiguration::hardcodedConfigurationUsingPath(base).basePath(), home)
                << "the same base of root's again";
            EXPECT_FALSE(VTSettingsFile::initForWritingToURL(base + "/vtsettings.dat", {}, nullptr))
                << "root's settings in another user's base";
        } else {
            EXPECT_EQ(home, base);
        }
        EXPECT_EQ(vtfolder::parentOf(bucket), home + "/Errors");
        EXPECT_TRUE(vtfolder::isBucketFolderOf(vtfolder::nameOf(bucket), "00000007")) << bucket;
        struct stat st {};
        ASSERT_EQ(lstat(bucket.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u) << "a bucket of root's own";
        EXPECT_TRUE(client->errorWithFailureUUID(uuid, 7, nullptr));
        ASSERT_TRUE(error->save(&failure))
            << "a later save finds it in place: " << failure.description();
        EXPECT_EQ(vtfolder::parentOf(*error->fileURL()), bucket);
        ASSERT_TRUE(error->finalize(&failure)) << failure.description();
        EXPECT_EQ(vtfolder::parentOf(vtfolder::parentOf(*error->fileURL())), home + "/Submissions");
        auto reopened = client->errorWithFailureUUID(uuid, 7, nullptr);
        ASSERT_TRUE(reopened);
        EXPECT_TRUE(reopened->isFinal());
        EXPECT_EQ(entriesIn(target), 0u);
        ASSERT_TRUE(error->remove(&failure)) << failure.description();
        EXPECT_FALSE(client->errorWithFailureUUID(uuid, 7, nullptr));
    }
}

TEST(VTSharedErrorFolders, TheSettingsFileIsNeverOpenedThroughALink) {
    testsupport::TempDir dir;
    const std::string victim = dir.write("victim", "keep me");
    const std::string path = dir.file("vtsettings.dat");
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_FALSE(VTSettingsFile::initForWritingToURL(path, {}, nullptr));
    EXPECT_FALSE(VTSettingsFile::initForReadingAtURL(path, {}, nullptr));
    EXPECT_EQ(readFile(victim), "keep me");
    if (geteuid() != 0) return;
    // Nor, for root, through a second name of another file.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);
    EXPECT_FALSE(VTSettingsFile::initForWritingToURL(path, {}, nullptr));
    EXPECT_FALSE(VTSettingsFile::initForReadingAtURL(path, {}, nullptr));
    EXPECT_EQ(readFile(victim), "keep me");
}

TEST(VTSharedErrorFolders, ReportsHideCredentials) {
    struct Case {
        const char* name;
        const char* value;
        const char* shown;
    } cases[] = {
        {"https_proxy", "http://alice:s3cret@proxy.example:3128/",
         "http://<redacted>@proxy.example:3128/"},
        {"ALL_PROXY", "socks5h://bob:pa/ss@10.0.0.1:1080", "socks5h://<redacted>@10.0.0.1:1080"},
        {"http_proxy", "carol:pw@proxy:8080", "<redacted>@proxy:8080"},
        {"NO_PROXY", "localhost,127.0.0.1", "localhost,127.0.0.1"},
        {"GITHUB_TOKEN", "ghp_abc", "<redacted>"},
        {"aws_secret_access_key", "xyz", "<redacted>"},
        {"DB_PASSWORD", "hunter2", "<redacted>"},
        {"SSH_KEY_PATH", "/root/.ssh/id", "<redacted>"},
        {"MAIL", "dave@example.com", "dave@example.com"},
        {"MIRRORS", "https://a.example/x ftp://e:f@b.example",
         "https://a.example/x ftp://<redacted>@b.example"},
        {"HOME", "/root", "/root"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VTLogicalError::redactedEnvironmentValue(c.name, c.value), c.shown) << c.name;
    EXPECT_EQ(VTLogicalError::redactedArgument("--api-key=abc"), "--api-key=<redacted>");
    EXPECT_EQ(VTLogicalError::redactedArgument("https://u:p@h/x"), "https://<redacted>@h/x");
    EXPECT_EQ(VTLogicalError::redactedArgument("--verbose"), "--verbose");

    // The launch text that goes into every logical error.
    setenv("VT_TEST_PROXY", "http://alice:s3cret-proxy@proxy.example:3128", 1);
    setenv("VT_TEST_API_TOKEN", "tok-123456", 1);
    const std::string text = VTLogicalError::processLaunchText();
    unsetenv("VT_TEST_PROXY");
    unsetenv("VT_TEST_API_TOKEN");
    EXPECT_EQ(text.find("s3cret-proxy"), std::string::npos);
    EXPECT_EQ(text.find("tok-123456"), std::string::npos);
    EXPECT_NE(text.find("VT_TEST_PROXY=\"http://<redacted>@proxy.example:3128\"\n"),
              std::string::npos);
    EXPECT_NE(text.find("VT_TEST_API_TOKEN=\"<redacted>\"\n"), std::string::npos);
}
