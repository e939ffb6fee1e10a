// Root's vterrtool in a base every user writes to, against what another user
// plants in their own error folder there: the real program, each run bounded
// by a timeout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VTClientTestSupport.h"
#include "support/ToolRun.h"
#include "support/UnprivilegedChild.h"

#ifdef VTERRTOOL
namespace {

namespace fs = std::filesystem;
using vtclienttest::ClientTree;

struct BoundedRun {
    bool finished = false;
    int status = -1;
    std::string out;
    std::string err;
};

std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the vterrtool program with `args`; killed when it has not ended
// within `limit` (then `finished` is false).
BoundedRun runBounded(const testsupport::TempDir& temp, const std::vector<std::string>& args,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::vector<std::string> strings = {VTERRTOOL};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string outPath = temp.file("tool.out"), errPath = temp.file("tool.err");
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    BoundedRun run;
    const pid_t child = out >= 0 && err >= 0 ? ::fork() : -1;
    if (child == 0) {
        // System calls only until exec: the test process has other threads.
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    if (child < 0) return run;
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            run.finished = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (run.finished && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = contentsOf(outPath);
    run.err = contentsOf(errPath);
    return run;
}

// The immutable flag of `path`: set, clear, or read (nullopt when the file
// system refuses).
std::optional<bool> immutable(const std::string& path, std::optional<bool> set = std::nullopt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    int flags = 0;
    std::optional<bool> result;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        if (set) {
            flags = *set ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) result = *set;
        } else {
            result = (flags & FS_IMMUTABLE_FL) != 0;
        }
    }
    ::close(fd);
    return result;
}

constexpr char kSecret[] = "ROOT-ONLY-SECRET-5e1f";

enum class Plant { Fifo, Link, HardLink };

TEST(VTErrToolTrust, AnotherUsersPlantedEntriesNeitherStallNorLeakNorUnprotect) {
    if (::geteuid() != 0) GTEST_SKIP() << "the other user is played by a child at uid 65534";
    struct Case {
        const char* entry;  // in the other user's error folder
        Plant plant;
    } cases[] = {
        {"summary.vterr", Plant::Fifo},
        {"summary.vterr", Plant::Link},
        {"summary.vterr", Plant::HardLink},
        {"data.vterr", Plant::Fifo},
        {"data.vterr", Plant::Link},
        {"data.vterr", Plant::HardLink},
        {"Notes", Plant::Fifo},
        {"Notes", Plant::Link},
        {"Notes", Plant::HardLink},
    };
    bool flagChecked = false;
    for (const Case& c : cases) {
        const char* kinds[] = {"a FIFO", "a link", "a hard link"};
        SCOPED_TRACE(std::string(kinds[static_cast<int>(c.plant)]) + " as " + c.entry);
        const bool detail = std::string(c.entry) == "Notes";
        ClientTree tree;
        const auto made = testsupport::runErrTool({"make", "--base", tree.base()});
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string mine = made.out.substr(0, made.out.find('\n'));
        const std::string bucket = fs::path(mine).parent_path().string();
        const std::string theirs = bucket + "/theirs";
        testsupport::letOthersEnter(tree.temp().path(), bucket);
        // A file only root may read, in a folder others may pass through.
        const std::string secretFolder = tree.temp().file("root-only");
        ASSERT_EQ(::mkdir(secretFolder.c_str(), 0711), 0);
        const std::string secret = tree.temp().write("root-only/secret", kSecret);
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        testsupport::letOthersEnter(tree.temp().path(), secretFolder);

        // The other user's folder: root's report's files copied, the entry
        // of the case planted in place of its own.
        const std::string summary = contentsOf(mine + "/summary.vterr");
        const std::string data = contentsOf(mine + "/data.vterr");
        const std::string notes = "their notes";
        const std::string entry = theirs + "/" + c.entry;
        const std::string linkTarget = detail ? secret : mine + "/" + c.entry;
        ASSERT_EQ(testsupport::runUnprivileged([&] {
                      if (::mkdir(theirs.c_str(), 0755) != 0) return 1;
                      const std::pair<const char*, const std::string*> files[] = {
                          {"summary.vterr", &summary}, {"data.vterr", &data}, {"Notes", &notes}};
                      for (const auto& [name, bytes] : files) {
                          if (std::string_view(name) == c.entry) continue;
                          const std::string path = theirs + "/" + name;
                          const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                          if (fd < 0 || ::write(fd, bytes->data(), bytes->size()) !=
                                            static_cast<ssize_t>(bytes->size()))
                              return 2;
                          ::close(fd);
                      }
                      if (c.plant == Plant::Fifo) return ::mkfifo(entry.c_str(), 0666) == 0 ? 0 : 3;
                      if (c.plant == Plant::Link)
                          return ::symlink(linkTarget.c_str(), entry.c_str()) == 0 ? 0 : 4;
                      return 0;
                  }),
                  0);
        // Root makes the hard link itself: the other user could too wherever
        // fs.protected_hardlinks is 0 (the kernel's default), and the link
        // left behind is the same. The secret is made immutable after.
        std::optional<bool> flagSet;
        if (c.plant == Plant::HardLink) {
            ASSERT_EQ(::link(secret.c_str(), entry.c_str()), 0);
            flagSet = immutable(secret, true);
            if (!flagSet)
                std::cout << "[ note ] immutable flag not checked: the file system refuses "
                             "FS_IOC_SETFLAGS here\n";
        }

        const std::string payload = tree.temp().file("theirs.7z");
        const auto packed =
            runBounded(tree.temp(), {"pack", "--error", theirs, "--out", payload, "--store"});
        if (!packed.finished) {
            ADD_FAILURE() << "pack hung";
            if (flagSet) immutable(secret, false);
            continue;
        }
        EXPECT_EQ(contentsOf(payload).find(kSecret), std::string::npos) << "the secret was packed";
        if (detail) {
            EXPECT_EQ(packed.status, 0) << packed.err;
            EXPECT_TRUE(fs::exists(payload));
        } else {
            EXPECT_EQ(packed.status, 1);
            EXPECT_NE(packed.err.find(std::string(c.entry) + " refused"), std::string::npos)
                << packed.err;
            EXPECT_FALSE(fs::exists(payload));
        }

        const auto listed = runBounded(tree.temp(), {"list", "--base", tree.base()});
        if (!listed.finished) {
            ADD_FAILURE() << "list hung";
            if (flagSet) immutable(secret, false);
            continue;
        }
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out.find(kSecret), std::string::npos);
        EXPECT_EQ(testsupport::occurrences(listed.out, " final") +
                      testsupport::occurrences(listed.out, " not-final"),
                  detail ? 2u : 1u)
            << listed.out;
        if (!detail) {
            EXPECT_NE(listed.err.find("damaged error folder " + theirs), std::string::npos)
                << listed.err;
        }

        const auto cleaned = runBounded(tree.temp(), {"clean", "--base", tree.base()});
        if (!cleaned.finished) {
            ADD_FAILURE() << "clean hung";
            if (flagSet) immutable(secret, false);
            continue;
        }
        EXPECT_TRUE(fs::exists(mine + "/summary.vterr")) << "root's own report went";
        EXPECT_TRUE(fs::exists(mine + "/data.vterr")) << "root's own report went";
        EXPECT_EQ(contentsOf(secret), kSecret);
        if (flagSet) {
            EXPECT_EQ(immutable(secret), std::optional<bool>(true))
                << "clean cleared the flag of a file outside";
            flagChecked = true;
            immutable(secret, false);
        }
        if (!detail && c.plant != Plant::HardLink) {
            EXPECT_FALSE(fs::exists(theirs)) << "a damaged folder stays: " << cleaned.err;
        }
    }
    if (!flagChecked) std::cout << "[ note ] no row checked the immutable flag\n";
}

// The check above finds a detail's bytes in a stored payload: it would find
// them, as it finds root's own.
TEST(VTErrToolTrust, AStoredPayloadShowsTheDetailsItPacks) {
    ClientTree tree;
    const auto made = testsupport::runErrTool({"make", "--base", tree.base()});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string mine = made.out.substr(0, made.out.find('\n'));
    const std::string payload = tree.temp().file("mine.7z");
    const auto packed =
        runBounded(tree.temp(), {"pack", "--error", mine, "--out", payload, "--store"});
    ASSERT_TRUE(packed.finished);
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_NE(contentsOf(payload).find("Made by vterrtool"), std::string::npos);
}

}  // namespace
#endif
