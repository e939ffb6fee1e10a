// What vterrtool does with error trees that other users of the machine have
// written into: a base another user holds, folders that are no folders,
// names that hold line breaks, trees too deep for a recursion, a base that
// is not there, and results that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Platform/System/SharedFolder.h"
#include "VTErrorCreationLib/VTErrorFolder.h"
#include "VTErrorCreationLib/VTSCDConfiguration.h"
#include "VTErrorInstanceTestSupport.h"
#include "support/ToolRun.h"
#include "support/UnprivilegedChild.h"

namespace fs = std::filesystem;
using testsupport::occurrences;
using testsupport::runErrTool;
using testsupport::ToolRun;

namespace {

bool isRoot() { return ::geteuid() == 0; }

// Runs `plant` as another user when the test runs as root (what an
// attacker could do), else as ourselves; whether it succeeded.
bool asOtherUser(const std::function<bool()>& plant) {
    if (!isRoot()) return plant();
    return testsupport::runUnprivileged([&] { return plant() ? 0 : 1; }) == 0;
}

// Makes `depth` nested folders "d" below the new folder `top` (mkdirat from
// the folder above each time: the path is far longer than any one call
// takes). Plain system calls: it runs in a forked child.
bool makeDeepTree(const std::string& top, int depth) {
    if (::mkdir(top.c_str(), 0755) != 0) return false;
    int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; dir >= 0 && i < depth; ++i) {
        const int next =
            ::mkdirat(dir, "d", 0755) == 0 ? ::openat(dir, "d", O_RDONLY | O_DIRECTORY) : -1;
        ::close(dir);
        dir = next;
    }
    if (dir < 0) return false;
    ::close(dir);
    return true;
}

// The lines of `text` that start with `what`.
std::size_t linesStartingWith(const std::string& text, const std::string& what) {
    std::size_t n = text.rfind(what, 0) == 0 ? 1 : 0;
    return n + occurrences(text, "\n" + what);
}

}  // namespace

TEST(VTErrToolFolders, RootSavesBesideABaseAnotherUserHoldsAndFindsItsReportsThere) {
    if (!isRoot()) GTEST_SKIP() << "the other user is played by a child at uid 65534";
    struct Case {
        const char* what;
        std::function<bool(const std::string& base, const std::string& target)> plant;
        mode_t kind;
    } cases[] = {
        {"another user's folder",
         [](const std::string& base, const std::string&) { return mkdir(base.c_str(), 0777) == 0; },
         S_IFDIR},
        {"another user's link to a root-only folder",
         [](const std::string& base, const std::string& target) {
             return symlink(target.c_str(), base.c_str()) == 0;
         },
         S_IFLNK},
        {"another user's plain file",
         [](const std::string& base, const std::string&) {
             const int fd = open(base.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
             return fd >= 0 && close(fd) == 0;
         },
         S_IFREG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vttest::ErrorTree tree;
        const std::string shared = tree.temp().file("shared");
        const std::string target = tree.temp().file("root-only");
        ASSERT_TRUE(testsupport::makeStickyFolder(tree.temp().path(), shared));
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        const std::string base = shared + "/com.pelgrave.installer";
        ASSERT_TRUE(asOtherUser([&] { return c.plant(base, target); }));

        // Root's report is kept, in a base of root's own beside theirs.
        ToolRun made = runErrTool({"make", "--base", base});
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string own = base + made.out.substr(base.size(), 7);
        EXPECT_EQ(made.out.rfind(own + "/Errors/", 0), 0u) << made.out;
        EXPECT_TRUE(vtfolder::isBucketFolderOf(vtfolder::nameOf(own), vtfolder::nameOf(base)));
        struct stat st {};
        ASSERT_EQ(lstat(own.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_NE(made.err.find(base + " is not root's to save into; saving into " + own),
                  std::string::npos)
            << made.err;
        EXPECT_TRUE(fs::is_empty(target)) << "root wrote where the link leads";
        ASSERT_EQ(lstat(base.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind) << "theirs is left as it was";
        EXPECT_NE(st.st_uid, 0u);

        // The next run saves there again, and every command reads there.
        ToolRun again = runErrTool({"make", "--base", base});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out.rfind(own + "/Errors/", 0), 0u) << again.out;
        EXPECT_EQ(VTSCDConfiguration::existingBasePath(base, nullptr), own);
        ToolRun listed = runErrTool({"list", "--base", base});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(occurrences(listed.out, "\n"), 2u) << listed.out;
        EXPECT_NE(listed.err.find("root's reports for " + base + " are in " + own),
                  std::string::npos)
            << listed.err;

        // clean removes a damaged one there.
        const std::string damaged = again.out.substr(0, again.out.size() - 1);
        ASSERT_TRUE(fs::remove(damaged + "/summary.vterr"));
        ToolRun cleaned = runErrTool({"clean", "--base", base});
        EXPECT_EQ(cleaned.status, 0) << cleaned.err;
        EXPECT_EQ(occurrences(cleaned.out, "removed " + damaged), 1u) << cleaned.out;
        EXPECT_EQ(occurrences(runErrTool({"list", "--base", base}).out, "\n"), 1u);
    }
}

TEST(VTErrToolFolders, RootTrustsNoFolderBesideTheBaseThatIsNotItsOwn) {
    if (!isRoot()) GTEST_SKIP() << "the other user is played by a child at uid 65534";
    vttest::ErrorTree tree;
    const std::string shared = tree.temp().file("shared");
    ASSERT_TRUE(testsupport::makeStickyFolder(tree.temp().path(), shared));
    const std::string base = shared + "/base";
    // Their base, and a decoy named as root's own base beside it.
    ASSERT_TRUE(asOtherUser([&] {
        return mkdir(base.c_str(), 0777) == 0 && mkdir((base + ".AAAAAA").c_str(), 0777) == 0 &&
               symlink(base.c_str(), (base + ".AAAAAB").c_str()) == 0;
    }));
    EXPECT_EQ(VTSCDConfiguration::existingBasePath(base, nullptr), base)
        << "no base of root's yet: theirs is read as it is";
    ToolRun made = runErrTool({"make", "--base", base});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out.rfind(base + ".", 0), 0u) << made.out;
    EXPECT_NE(made.out.rfind(base + ".AAAAA", 0), 0u) << made.out;
    EXPECT_TRUE(fs::is_empty(base + ".AAAAAA"));
}

TEST(VTErrToolFolders, ReadingCommandsRefuseABaseThatIsNotThereAndMakeNothing) {
    vttest::ErrorTree tree;
    const std::string parent = tree.temp().file("nowhere");
    ASSERT_TRUE(fs::create_directory(parent));
    const std::string base = parent + "/base";
    for (const char* command : {"list", "clean", "submit"}) {
        SCOPED_TRACE(command);
        ToolRun run = runErrTool({command, "--base", base});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("no error base at " + base + ": No such file or directory"),
                  std::string::npos)
            << run.err;
        EXPECT_TRUE(fs::is_empty(parent)) << "nothing made";
    }
    EXPECT_EQ(runErrTool({"list", "--base", tree.temp().file("nowhere/deeper/base")}).status, 1);
    EXPECT_TRUE(fs::is_empty(parent));
    // A plain file is no base either.
    std::ofstream(base) << "x";
    ToolRun file = runErrTool({"list", "--base", base});
    EXPECT_EQ(file.status, 1);
    EXPECT_NE(file.err.find("not a folder"), std::string::npos) << file.err;
}

// Results that do not all reach the output (a full disk here) fail the run,
// even though every command itself succeeded.
TEST(VTErrToolFolders, ResultsThatCannotBeWrittenFailTheRun) {
    vttest::ErrorTree tree;
    ASSERT_EQ(runErrTool({"make", "--base", tree.base()}).status, 0);
    std::FILE* full = std::fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full";
    std::FILE* err = std::tmpfile();
    const int status = vterrtool::run({"list", "--base", tree.base()}, full, err);
    std::fclose(full);
    const std::string errText = testsupport::takeContents(err);
    EXPECT_EQ(status, 1);
    EXPECT_NE(errText.find("vterrtool: cannot write the results"), std::string::npos) << errText;
}

TEST(VTErrToolFolders, EntriesThatAreNoFoldersAreNamedWithTheReason) {
    vttest::ErrorTree tree;
    const std::string errors = tree.base() + "/Errors";
    ASSERT_EQ(runErrTool({"make", "--base", tree.base()}).status, 0);
    const std::string bucket = errors + "/00000001";
    ASSERT_TRUE(fs::create_directory(bucket));
    chmod(bucket.c_str(), 01777);
    testsupport::letOthersEnter(tree.temp().path(), errors);
    struct Case {
        const char* what;
        std::string path;
        std::function<bool(const std::string& path)> plant;
        const char* reason;
    } cases[] = {
        {"a link for a bucket", errors + "/00000002",
         [](const std::string& p) { return symlink("/", p.c_str()) == 0; }, "a link, not a folder"},
        {"a plain file for a bucket", errors + "/00000003",
         [](const std::string& p) {
             const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             return fd >= 0 && close(fd) == 0;
         },
         "a plain file, not a folder"},
        {"a link for an error folder", bucket + "/E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
         [](const std::string& p) { return symlink("/etc", p.c_str()) == 0; },
         "a link, not a folder"},
        {"a plain file for an error folder", bucket + "/11111111-C36C-495A-93FC-0C247A3E6E5F",
         [](const std::string& p) {
             const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             return fd >= 0 && close(fd) == 0;
         },
         "a plain file, not a folder"},
    };
    for (const auto& c : cases) ASSERT_TRUE(asOtherUser([&] { return c.plant(c.path); })) << c.what;
    for (const char* command : {"list", "clean"}) {
        SCOPED_TRACE(command);
        ToolRun run = runErrTool({command, "--base", tree.base()});
        EXPECT_EQ(run.status, 0) << run.err;
        for (const auto& c : cases)
            EXPECT_EQ(occurrences(run.err, "vterrtool: skipped " + c.path + ": " + c.reason + "\n"),
                      1u)
                << c.what << "\n"
                << run.err;
    }
    for (const auto& c : cases) EXPECT_TRUE(fs::exists(fs::symlink_status(c.path))) << c.what;
    EXPECT_EQ(occurrences(runErrTool({"list", "--base", tree.base()}).out, "\n"), 1u);
}

#ifdef VTERRTOOL
// A folder its own owner cannot open is named too. Root opens any folder,
// so the tool runs as that owner here.
TEST(VTErrToolFolders, AFolderItsOwnerCannotOpenIsNamed) {
    vttest::ErrorTree tree;
    ASSERT_EQ(runErrTool({"make", "--base", tree.base()}).status, 0);
    testsupport::letOthersEnter(tree.temp().path(), tree.base() + "/Errors");
    for (const std::string& folder : {tree.temp().path().string(), tree.base()})
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    const std::string locked = tree.base() + "/Errors/00000005";
    ASSERT_TRUE(asOtherUser([&] { return mkdir(locked.c_str(), 0) == 0; }));
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::string tool = VTERRTOOL, list = "list", option = "--base", base = tree.base();
    char* argv[] = {tool.data(), list.data(), option.data(), base.data(), nullptr};
    const pid_t child = fork();
    if (child == 0) {
        // System calls only until exec: the test process has other threads.
        if (isRoot() && (setgroups(0, nullptr) != 0 || setgid(testsupport::kUnprivilegedId) != 0 ||
                         setuid(testsupport::kUnprivilegedId) != 0))
            _exit(126);
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        execv(argv[0], argv);
        _exit(127);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string printed = testsupport::takeContents(out);
    const std::string problems = testsupport::takeContents(err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << printed << problems;
    EXPECT_NE(
        problems.find("vterrtool: skipped " + locked + ": cannot be opened (Permission denied)\n"),
        std::string::npos)
        << problems;
}
#endif

TEST(VTErrToolFolders, NamesAreEscapedSoNoneForgesALine) {
    vttest::ErrorTree tree;
    ASSERT_EQ(runErrTool({"make", "--base", tree.base()}).status, 0);
    const std::string bucket = tree.base() + "/Errors/00000009";
    ASSERT_TRUE(fs::create_directory(bucket));
    const std::string name = "x\nremoved x (all)\tq\\\x1b[2J\xc2\x9b\xff\xc3\xa9";
    const std::string escaped = "x\\nremoved x (all)\\tq\\\\\\x1b[2J\\xc2\\x9b\\xff\xc3\xa9";
    ASSERT_TRUE(fs::create_directory(bucket + "/" + name));

    ToolRun listed = runErrTool({"list", "--base", tree.base()});
    EXPECT_EQ(occurrences(listed.err, "damaged error folder " + bucket + "/" + escaped +
                                          ": no summary.vterr\n"),
              1u)
        << listed.err;
    EXPECT_EQ(linesStartingWith(listed.err, "removed"), 0u) << listed.err;
    ToolRun cleaned = runErrTool({"clean", "--base", tree.base()});
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(cleaned.out, "removed " + bucket + "/" + escaped + " (no summary.vterr)\n");
    EXPECT_FALSE(fs::exists(bucket));
}

TEST(VTErrToolFolders, CleanRemovesAPlantedTreeOfAnyDepth) {
    vttest::ErrorTree tree;
    ASSERT_EQ(runErrTool({"make", "--base", tree.base()}).status, 0);
    const std::string errors = tree.base() + "/Errors";
    testsupport::letOthersEnter(tree.temp().path(), errors);
    const std::string bucket = errors + "/00000042";
    const std::string planted = bucket + "/E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    ASSERT_TRUE(asOtherUser([&] {
        return mkdir(bucket.c_str(), 01777) == 0 && chmod(bucket.c_str(), 01777) == 0 &&
               makeDeepTree(planted, 300);
    }));
    ToolRun cleaned = runErrTool({"clean", "--base", tree.base()});
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(cleaned.out, "removed " + planted + " (no summary.vterr)\n");
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_EQ(occurrences(runErrTool({"list", "--base", tree.base()}).out, "\n"), 1u);
}

// A save killed while it copied across file systems leaves its copy under a
// hidden name: never listed, and gone with the next clean once stale; one
// still fresh may be a save under way and stays.
TEST(VTErrToolFolders, CleanRemovesStaleUnfinishedCopiesOnly) {
    vttest::ErrorTree tree;
    ASSERT_EQ(runErrTool({"make", "--base", tree.base()}).status, 0);
    const std::string bucket = tree.base() + "/Errors/00000017";
    const std::string uuid = "0C1D6F4A-5B7E-4A52-9E0B-3E44B8C1F2A7";
    const std::string stale =
        bucket + "/" + platform::SharedFolder::copyNamePrefix(uuid) + "AbC123";
    const std::string fresh =
        bucket + "/" + platform::SharedFolder::copyNamePrefix(uuid) + "XyZ789";
    ASSERT_TRUE(fs::create_directories(stale + "/inner"));
    ASSERT_TRUE(fs::create_directories(fresh));
    const struct timespec twoHoursAgo[2] = {{std::time(nullptr) - 7200, 0},
                                            {std::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), twoHoursAgo, AT_SYMLINK_NOFOLLOW), 0);

    ToolRun listed = runErrTool({"list", "--base", tree.base()});
    EXPECT_EQ(listed.err.find(uuid), std::string::npos) << listed.err;
    ToolRun cleaned = runErrTool({"clean", "--base", tree.base()});
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(cleaned.out, "removed 1 unfinished copy in " + bucket + "\n");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
}
