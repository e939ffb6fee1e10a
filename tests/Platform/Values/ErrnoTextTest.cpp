#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "Platform/Values/Error.h"

TEST(ErrnoTextTest, NamesKnownCodesAndNumbersUnknownOnes) {
    EXPECT_EQ(platform::errnoText(ENOENT), "No such file or directory");
    EXPECT_EQ(platform::errnoText(EACCES), "Permission denied");
    const std::string unknown = platform::errnoText(98765);
    EXPECT_NE(unknown.find("98765"), std::string::npos) << unknown;
    EXPECT_EQ(platform::Error::posix(ENOENT, "/x").localizedDescription(),
              platform::errnoText(ENOENT));
}
