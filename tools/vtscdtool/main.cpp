// vtscdtool: makes and shows configuration files of the error-reporting
// library.
//
//   vtscdtool make [--key KEY.pem] CONFIG.plist FOLDER
//       writes FOLDER/vtscd.dat and FOLDER/vtscd.sig
//   vtscdtool show FOLDER/vtscd.dat
//       prints the configuration stored in the file (signature not checked)
//   vtscdtool --version
//   vtscdtool --help
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "Foundation/PelSignatureSettings.h"
#include "VTErrorCreationLib/VTScrambledArchive.h"
#include "vtscdtool/VTSCDTool.h"

namespace {

void printUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: vtscdtool make [--key KEY.pem] CONFIG.plist FOLDER\n"
                 "       vtscdtool show vtscd.dat\n"
                 "       vtscdtool --version\n"
                 "       vtscdtool --help\n"
                 "CONFIG.plist is a dictionary of configuration properties, for example\n"
                 "  enabled, pingProbability, maxPingSubmissionsPerDay, enableCrashDumps and\n"
                 "  gateways: an array of {type (0 ping, 1 upload), priority, url}.\n"
                 "The default key is the development data-signing key:\n  %s\n",
                 VTSCD_DEFAULT_KEY);
}

// A command line the tool does not take: the usage on the error stream.
int usage() {
    printUsage(stderr);
    return 2;
}

bool asksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

int version() {
    std::printf("vtscdtool %s\n", PEL_VERSION);
    if (PelSignatureTrustsDevelopmentKeys()) std::printf("%s\n", kPelDevelopmentKeysNotice);
    return 0;
}

int make(int argc, char** argv) {
    std::string key = VTSCD_DEFAULT_KEY;
    int i = 2;
    if (i + 1 < argc && std::strcmp(argv[i], "--key") == 0) {
        key = argv[i + 1];
        i += 2;
    }
    // An option it does not know is no file name.
    if (argc - i != 2 || argv[i][0] == '-' || argv[i + 1][0] == '-') return usage();
    std::string problem;
    auto values = vtscdtool::readPropertyListFile(argv[i], &problem);
    if (!values) {
        std::fprintf(stderr, "vtscdtool: %s\n", problem.c_str());
        return 1;
    }
    auto configuration = vtscdtool::configurationFromDictionary(*values, &problem);
    if (!configuration) {
        std::fprintf(stderr, "vtscdtool: %s\n", problem.c_str());
        return 1;
    }
    vtscdtool::writeSignedFiles(vtscdtool::encodeConfiguration(*configuration),
                                devsign::PrivateKey::loadPEM(key), argv[i + 1]);
    std::printf("%s\n", configuration->description().c_str());
    return 0;
}

int show(int argc, char** argv) {
    if (argc != 3 || argv[2][0] == '-') return usage();
    platform::Data data;
    platform::Error error;
    std::optional<VTSCDConfiguration> configuration;
    if (!VTCodingUtilities::readFile(argv[2], data, &error) ||
        !VTDecodeScrambledArchive(&configuration, data, kVTConfigurationKeyTable, &error)) {
        std::fprintf(stderr, "vtscdtool: %s\n", error.description().c_str());
        return 1;
    }
    std::printf("%s\n", configuration->description().c_str());
    return 0;
}

// A failed write leaves stdout's error flag set: what was printed is then
// incomplete, and the run a failure.
int outputWritten(int status) {
    if (status == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
        std::fprintf(stderr, "vtscdtool: cannot write the output\n");
        return 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (asksForHelp(argc, argv)) {
        printUsage(stdout);
        return 0;
    }
    try {
        if (argc >= 2 && std::strcmp(argv[1], "make") == 0) return outputWritten(make(argc, argv));
        if (argc >= 2 && std::strcmp(argv[1], "show") == 0) return outputWritten(show(argc, argv));
        if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return version();
        return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vtscdtool: %s\n", e.what());
        return 1;
    }
}
