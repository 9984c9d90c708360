#include "common/FailReason.h"

#include <gtest/gtest.h>

#include "common/UrlCrack.h"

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

// Whatever the address reader takes for a user name or password never survives, and what it takes for
// the host, port and path is left as it was.
TEST(FailReason, UserInfoGoesByTheAddressReadersRules) {
    const char* addresses[] = {
        "ftp://u:my pass@example.com/f",
        "ftp://u:say \"hi\"@example.com/f",
        "http://u:<x>@example.com:8080/a/b?c=d",
        "ftp://u:it's@example.com",
        "http://a b:c\td@example.com#top",
        "ftp://u:p@ss word@example.com/f",
        "http://me@example.com:81/",
        "https://u:pw@[::1]:8443/x",
    };
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        const TUrlCrack read(address);
        ASSERT_FALSE(read.Password.empty() && read.UserName.empty());
        const std::string reason = WithoutUserInfo(std::string("550 at ") + address);
        if (!read.Password.empty()) {
            EXPECT_EQ(reason.find(read.Password), std::string::npos) << reason;
        }
        EXPECT_EQ(reason.find(read.UserName + "@"), std::string::npos) << reason;
        const TUrlCrack again(reason.substr(7));
        EXPECT_TRUE(again.UserName.empty() || again.UserName == "anonymous") << again.UserName;
        EXPECT_EQ(again.Host, read.Host);
        EXPECT_EQ(again.Port, read.Port);
        EXPECT_EQ(again.Path, read.Path);
        EXPECT_EQ(again.ExtraInfo, read.ExtraInfo);
    }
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
    // The trim comes after the cut: a cut that lands after a blank or a stop leaves neither at the end.
    for (const std::string& tail : {std::string(" ."), std::string(". "), std::string("  ")}) {
        const std::string reason =
            CleanFailReason(std::string(kMaxFailReasonBytes - 2, 'x') + tail + "more text");
        EXPECT_EQ(reason, std::string(kMaxFailReasonBytes - 2, 'x')) << "[" << tail << "]";
    }
    EXPECT_EQ(CleanFailReason("refused ."), "refused");
}

}  // namespace
}  // namespace sorrel
