#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/System/FileAttributes.h"
#include "SubmissionTestSupport.h"
#include "VTErrorCreationLib/Utilities/VTInputStream.h"
#include "VTSubmissionLib/Archive/VTArchive.h"
#include "support/ToolRun.h"

TEST(VTErrToolUnpackTest, RefusesAPayloadDeclaringAHundredMillionEntries) {
    // 72 bytes: one stored folder split into 99,999,999 substreams (libarchive
    // alone spends seconds and half a gigabyte on it).
    const std::string hostile(
        "\x37\x7a\xbc\xaf\x27\x1c\x00\x04\xf8\xf5\x72\xc9\x0a\x00\x00\x00\x00\x00\x00\x00\x1e\x00"
        "\x00\x00\x00\x00\x00\x00\x6e\x3f\xef\x7c\x30\x31\x32\x33\x34\x35\x36\x37\x38\x39\x01\x04"
        "\x06\x00\x01\x09\x0a\x00\x07\x0b\x01\x00\x01\x01\x00\x0c\x0a\x00\x08\x0d\xe5\xff\xe0\xf5"
        "\x00\x00\x05\x01\x00\x00",
        72);
    subtest::Fixture fx;
    const std::string file = fx.temp().file("hostile.7z");
    std::ofstream(file, std::ios::binary) << hostile;
    const std::string folder = fx.temp().file("out");

    const auto unpacked = testsupport::runErrTool({"unpack", file, folder});
    EXPECT_EQ(unpacked.status, 1);
    const std::string& message = unpacked.err;
    EXPECT_NE(message.find("Too many substreams"), std::string::npos) << message;
    EXPECT_NE(message.find("Code=8"), std::string::npos) << message;
    // No unpacking folder was made (the tool's own configuration folders aside).
    for (const auto& item : std::filesystem::directory_iterator(folder))
        EXPECT_NE(item.path().filename().string().rfind("vantrel.", 0), 0u) << item.path();
}

TEST(VTErrToolUnpackTest, RefusesAPayloadThatHoldsNoErrorBeforeWritingAnything) {
    // A few hundred bytes that unpack to a mebibyte, and no summary: refused
    // from the headers, with nothing of it written.
    subtest::Fixture fx;
    const std::string zeros = fx.temp().write("zeros", std::string(1 << 20, '\0'));
    const std::string file = fx.temp().file("hostile.7z");
    {
        auto archive = VTFileArchive::archiveWithDestination(file, kVTArchiveFlagPayload, nullptr);
        ASSERT_TRUE(archive);
        VTInputStream stream(zeros);
        ASSERT_TRUE(archive->addStream(stream, "Notes", std::nullopt, std::nullopt,
                                       {{std::string(platform::kFileSize), std::uint64_t{1} << 20}},
                                       nullptr));
        ASSERT_TRUE(archive->save(nullptr));
    }
    EXPECT_LT(std::filesystem::file_size(file), 1024u);
    const std::string folder = fx.temp().file("out");
    std::filesystem::create_directories(folder);

    const auto unpacked = testsupport::runErrTool({"unpack", file, folder});
    EXPECT_EQ(unpacked.status, 1);
    EXPECT_NE(unpacked.err.find("Payload without summary.vterr"), std::string::npos)
        << unpacked.err;
    for (const auto& item : std::filesystem::directory_iterator(folder))
        EXPECT_NE(item.path().filename().string().rfind("vantrel.", 0), 0u) << item.path();
}
