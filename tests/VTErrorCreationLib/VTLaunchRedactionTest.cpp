// The launch-state text of every logical error names no credential in the
// spellings a user's environment and a program's arguments really hold it,
// shows what is no credential, and is for its owner's eyes only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "VTClientTestSupport.h"
#include "VTErrorCreationLib/VTLogicalError.h"
#include "VTErrorInstanceTestSupport.h"
#include "support/UnprivilegedChild.h"

namespace {

using Strings = std::vector<std::string>;

struct Variable {
    const char* name;
    const char* value;
    const char* shown;
};

// One table for the environment: names that say credential, values that
// carry one under a plain name, and what must stay readable.
const Variable kVariables[] = {
    {"SSHPASS", "hunter2", "<redacted>"},
    {"MYSQL_PWD", "hunter2", "<redacted>"},
    {"BORG_PASSPHRASE", "correct horse", "<redacted>"},
    {"DB_PASS", "hunter2", "<redacted>"},
    {"GITHUB_PAT", "github_pat_11AB", "<redacted>"},
    {"githubPat", "ghp_1", "<redacted>"},
    {"apiKey", "k1", "<redacted>"},
    {"HTTP_AUTHORIZATION", "Bearer eyJhbGciOi.x.y", "<redacted>"},
    {"AWS_SESSION_TOKEN", "FwoG", "<redacted>"},
    {"GOOGLE_APPLICATION_CREDENTIALS", "/home/u/key.json", "<redacted>"},
    {"SESSION_COOKIE", "sid=1", "<redacted>"},
    {"DB_PASSWORD", "pa\"ss", "<redacted>"},
    {"SSH_AUTH_SOCK", "/run/user/1000/keyring/ssh", "<redacted>"},
    {"DOWNLOAD_URL", "https://h.example/f.zip?access_token=abc123&x=1",
     "https://h.example/f.zip?access_token=<redacted>&x=1"},
    {"CALLBACK", "https://h.example/cb#id_token=xyz;state=2",
     "https://h.example/cb#id_token=<redacted>;state=2"},
    {"TOOL_OPTS", "--password hunter2 --verbose", "--password <redacted> --verbose"},
    {"TOOL_OPTS", "--password 'two words' -q", "--password <redacted> -q"},
    {"CURL_OPTS", "-u bob:pw --silent", "-u bob:<redacted> --silent"},
    {"CURL_OPTS", "-H 'Authorization: Basic YWxhZGRpbg==' -v", "-H 'Authorization: <redacted>' -v"},
    {"EXTRA_HEADERS", "Authorization: Bearer abc\nAccept: */*",
     "Authorization: <redacted>\nAccept: */*"},
    {"ENV_LINE", "MYSQL_PWD=x PORT=3306", "MYSQL_PWD=<redacted> PORT=3306"},
    {"QUOTED_PROXY", "http://alice:pa\"ss@proxy:3128", "http://<redacted>@proxy:3128"},
    {"TOKEN_HEADER_VALUE", "Bearer abc", "<redacted>"},
    {"HEADER_VALUE", "Bearer abc", "Bearer <redacted>"},
    // Stay: no credential in them.
    {"PATH", "/usr/local/bin:/usr/bin", "/usr/local/bin:/usr/bin"},
    {"HOME", "/home/u", "/home/u"},
    {"LANG", "en_US.UTF-8", "en_US.UTF-8"},
    {"PWD", "/home/u/src", "/home/u/src"},
    {"OLDPWD", "/home/u", "/home/u"},
    {"XAUTHORITY", "/run/user/1000/gdm/Xauthority", "/run/user/1000/gdm/Xauthority"},
    {"XDG_SESSION_TYPE", "wayland", "wayland"},
    {"DESKTOP_SESSION", "gnome", "gnome"},
    {"COMPAT_LEVEL", "3", "3"},
    {"GREP_PATTERN", "*.log", "*.log"},
    {"GIT_AUTHOR_NAME", "Ann", "Ann"},
    {"MAIL", "dave@example.com", "dave@example.com"},
    {"SEARCH_URL", "https://h.example/?q=passwords&page=2",
     "https://h.example/?q=passwords&page=2"},
};

struct Arguments {
    Strings given;
    Strings shown;
};

const Arguments kArguments[] = {
    {{"prog", "--password", "hunter2", "--verbose"},
     {"prog", "--password", "<redacted>", "--verbose"}},
    {{"--password", "pa\"ss word"}, {"--password", "<redacted>"}},
    {{"--db-pass=x", "--auth-header", "Bearer abc"},
     {"--db-pass=<redacted>", "--auth-header", "<redacted>"}},
    {{"-u", "user:pw", "-u", "alice"}, {"-u", "user:<redacted>", "-u", "alice"}},
    {{"--user=alice:pw"}, {"--user=alice:<redacted>"}},
    {{"env", "SSHPASS=x", "MYSQL_PWD=y", "LANG=C"},
     {"env", "SSHPASS=<redacted>", "MYSQL_PWD=<redacted>", "LANG=C"}},
    {{"https://h.example/f?access_token=abc&v=1"},
     {"https://h.example/f?access_token=<redacted>&v=1"}},
    {{"-H", "Authorization: Bearer abc", "-H", "Accept: */*"},
     {"-H", "Authorization: <redacted>", "-H", "Accept: */*"}},
    {{"--header=authorization:token abc"}, {"--header=authorization:<redacted>"}},
    {{"https://alice:pa\"ss@h.example/x"}, {"https://<redacted>@h.example/x"}},
    // Stay.
    {{"--path", "/opt/x", "--pattern", "*.log", "--compat", "--author", "Ann"},
     {"--path", "/opt/x", "--pattern", "*.log", "--compat", "--author", "Ann"}},
};

std::shared_ptr<VTLogicalError> logicalError(const std::shared_ptr<VTClient>& client) {
    return VTLogicalError::errorInComponent("Launch", reinterpret_cast<const void*>(&logicalError),
                                            3, 1, client, false, nullptr);
}

}  // namespace

TEST(VTLaunchRedaction, CredentialsInEveryUsualSpellingAreHiddenAndPlainFactsStay) {
    for (const Variable& v : kVariables)
        EXPECT_EQ(VTLogicalError::redactedEnvironmentValue(v.name, v.value), v.shown)
            << v.name << "=" << v.value;
    for (const Arguments& a : kArguments)
        EXPECT_EQ(VTLogicalError::redactedArguments(a.given), a.shown)
            << ::testing::PrintToString(a.given);

    // The same spellings through the real launch text: the environment, and
    // (as the process's arguments cannot be changed here) its argument section.
    for (const char* name : {"SSHPASS", "MYSQL_PWD", "BORG_PASSPHRASE", "DB_PASS", "GITHUB_PAT"})
        setenv((std::string("VT_TEST_") + name).c_str(), "s3cret-value", 1);
    setenv("VT_TEST_OPTS", "--password s3cret-value -u bob:s3cret-value", 1);
    setenv("VT_TEST_URL", "https://h.example/?access_token=s3cret-value", 1);
    setenv("VT_TEST_PLAIN", "/usr/bin", 1);
    const std::string text = VTLogicalError::processLaunchText();
    for (const char* name : {"SSHPASS", "MYSQL_PWD", "BORG_PASSPHRASE", "DB_PASS", "GITHUB_PAT",
                             "OPTS", "URL", "PLAIN"})
        unsetenv((std::string("VT_TEST_") + name).c_str());
    EXPECT_EQ(text.find("s3cret-value"), std::string::npos) << text;
    EXPECT_NE(text.find("VT_TEST_MYSQL_PWD=\"<redacted>\"\n"), std::string::npos);
    EXPECT_NE(text.find("VT_TEST_OPTS=\"--password <redacted> -u bob:<redacted>\"\n"),
              std::string::npos);
    EXPECT_NE(text.find("VT_TEST_PLAIN=\"/usr/bin\"\n"), std::string::npos);
}

TEST(VTLaunchRedaction, TheLaunchTextIsReadableByItsOwnerOnly) {
    vtclienttest::ClientTree tree;
    auto error = logicalError(tree.client());
    ASSERT_TRUE(error);
    const std::string path = *error->fileURL() + "/ProcessLaunch";
    EXPECT_EQ(vttest::modeOf(path), 0600u);
    if (geteuid() != 0) GTEST_SKIP() << "another user is played by a child at uid 65534";
    const std::string folder = *error->fileURL();
    testsupport::letOthersEnter(tree.temp().path(), folder);
    EXPECT_EQ(testsupport::runUnprivileged([&] {
                  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                  if (fd >= 0) return 1;
                  const bool refused = errno == EACCES;
                  // The folder itself stays open to others: only the text is closed.
                  return refused && ::access(folder.c_str(), R_OK | X_OK) == 0 ? 0 : 2;
              }),
              0);

    // An ordinary user's run, not only root's.
    const std::string temporary = platform::Paths::temporaryDirectory();
    for (const std::string& shared : {tree.temp().path().string(), temporary})
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0) << shared;
    EXPECT_EQ(testsupport::runUnprivileged([&] {
                  auto own = logicalError(tree.client());
                  if (!own || !own->fileURL()) return 1;
                  struct stat info {};
                  if (::stat((*own->fileURL() + "/ProcessLaunch").c_str(), &info) != 0) return 2;
                  return info.st_uid == testsupport::kUnprivilegedId &&
                                 (info.st_mode & 07777) == 0600
                             ? 0
                             : 3;
              }),
              0);
}
