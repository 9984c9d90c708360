#include "common/FailReason.h"

#include <gtest/gtest.h>

namespace sorrel {
namespace {

TEST(FailReason, AddressesLoseTheirLoginAndNothingElse) {
    const std::pair<const char*, const char*> cases[] = {
        {"ftp://walter:s3cret@127.0.0.1:21/f.bin", "ftp://127.0.0.1:21/f.bin"},
        {"refused by http://u@host/x and https://a:b@c:8443", "refused by http://host/x and https://c:8443"},
        {"http://host/path?mail=a@b", "http://host/path?mail=a@b"},  // an @ after the host stays
        {"user:pw@host without a scheme", "user:pw@host without a scheme"},
        {"ftp://p@ss:w@rd@host/x", "ftp://host/x"},  // the last @ before the path ends the login
        {"tail ftp://a:b@", "tail ftp://"},
    };
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(WithoutUserInfo(given), expected) << given;
}

TEST(FailReason, ACleanReasonIsOneShortLine) {
    EXPECT_EQ(CleanFailReason("  Could not connect to 127.0.0.1:9: connection refused.\r\n"),
              "Could not connect to 127.0.0.1:9: connection refused");
    EXPECT_EQ(CleanFailReason("the FTP server refused\nthe login"), "the FTP server refused the login");
    // Cut between characters, never inside one: "失" is three bytes.
    std::string longText;
    while (longText.size() < kMaxFailReasonBytes + 10)
        longText += "失";
    const std::string cut = CleanFailReason(longText);
    EXPECT_LE(cut.size(), kMaxFailReasonBytes);
    EXPECT_EQ(cut.size() % 3, 0u);
}

}  // namespace
}  // namespace sorrel
