/*
 * Checks the text helpers: Base64 encoding, a lenient Base64 decoder and one that accepts only the
 * exact canonical text for a given byte count, the speed-to-text formatter, code-page conversion
 * and the shared date and number format record. Expected speed texts are written with a '.' and
 * passed through dot(), so they match whichever decimal separator DateTimeFormat() reports.
 */
#include "common/StrEnCoding.h"

#include <gtest/gtest.h>

#include "common/CommonFunc.h"

namespace sorrel {
namespace {

std::string dot(std::string text) {
    size_t point = text.find('.');
    // Only the first '.' is swapped, and every speed text below has at most one; under a comma
    // separator "1.5 KB/s" becomes "1,5 KB/s".
    if (point != std::string::npos) text.replace(point, 1, DateTimeFormat().DecimalSeparator);
    return text;
}

TEST(StrEnCoding, Base64RoundTripsTheStandardVectors) {
    struct Case {
        std::string bytes;
        std::string base64;
    };
    // Each pair goes through both encoders and the lenient decoder; the last entry is built with
    // an explicit length of 6 so that its leading NUL byte stays part of the data.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe\x80?>", 6), "AP/+gD8+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64EncodeBytes(c.bytes), c.base64);
        EXPECT_EQ(Base64EncodeBuffer(c.bytes.data(), c.bytes.size()), c.base64);
        EXPECT_EQ(Base64DecodeString(c.base64), c.bytes) << c.base64;
    }
    EXPECT_EQ(Base64EncodeString("中"), "1tA=");  // GBK bytes D6 D0
}

TEST(StrEnCoding, Base64DecodingIsForgiving) {
    struct Case {
        std::string base64;
        std::string bytes;
    };
    const Case cases[] = {
        {"QUJD", "ABC"},       {"QUI=", "AB"}, {"QU", "A"},  // a short last group still gives its first byte
        {"QUJD\n", "ABC\x04"},                               // an unknown character counts as padding
        {"QUJ\xC3", "AB"},                                   // so does a byte above 127
    };
    for (const auto& c : cases)
        EXPECT_EQ(Base64DecodeString(c.base64), c.bytes) << c.base64;
}

TEST(StrEnCoding, ExactBase64ReadsOnlyTheCanonicalTextOfThatSize) {
    struct Case {
        std::string base64;
        size_t size;
        bool read;
        std::string bytes;
    };
    const Case cases[] = {
        {"Zm9vYmFy", 6, true, "foobar"},
        {"Zm9vYmE=", 5, true, "fooba"},
        {"Zm9vYg==", 4, true, "foob"},
        {"AP/+gD8+", 6, true, std::string("\0\xff\xfe\x80?>", 6)},
        {"Zm9vYmE=", 4, false, ""},               // one byte too many
        {"Zm9vYmFyZm9v", 6, false, ""},           // longer: refused before any decoding
        {std::string(4000, 'A'), 64, false, ""},  //
        {"Zm9vYmF", 5, false, ""},                // a character short
        {"Zm9vYmF5", 5, false, ""},               // no padding where it is due
        {"Zm9vYmF=", 5, false, ""},               // unused bits set
        {"Zm9vYh==", 4, false, ""},               //
        {"Zm9=YmFy", 6, false, ""},               // padding inside
        {"Zm9v\nmFy", 6, false, ""},              // a break inside
        {"Zm9v-mFy", 6, false, ""},               // URL-safe letters are another alphabet
        {std::string("Zm9v\0mFy", 8), 6, false, ""},
    };
    for (const Case& c : cases) {
        // Starting from a non-empty value shows that a refused text leaves out empty rather than
        // untouched, which is why every failing case expects "".
        std::string out = "stale";
        EXPECT_EQ(Base64DecodeExactly(c.base64, c.size, out), c.read) << c.base64;
        EXPECT_EQ(out, c.bytes) << c.base64;
    }
}

TEST(StrEnCoding, SpeedTexts) {
    struct Case {
        int64_t speed;
        std::string text;
    };
    // Below 1024 the raw count is shown, negatives included; KB uses one decimal, MB and GB two,
    // and GB is the largest unit. 1536 / 1024 = 1.5 gives "1.5 KB/s", while 1048575 / 1024 =
    // 1023.999 rounds to "1024.0 KB/s" without moving up to MB.
    const Case cases[] = {
        {-5, "-5 B/s"},
        {0, "0 B/s"},
        {1023, "1023 B/s"},
        {1024, "1.0 KB/s"},
        {1536, "1.5 KB/s"},
        {1048575, "1024.0 KB/s"},
        {1048576, "1.00 MB/s"},
        {3 * 1048576 + 524288, "3.50 MB/s"},
        {1073741823, "1024.00 MB/s"},
        {1073741824, "1.00 GB/s"},
        {int64_t{5} << 40, "5120.00 GB/s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SpeedToText(c.speed), dot(c.text)) << c.speed;
}

TEST(StrEnCoding, CodePageTextsAndFormatRecord) {
    // Conversion stops at the first NUL, so the bytes after it are never read; a null pointer
    // gives an empty string.
    EXPECT_EQ(OemToUnicodeString("\xD6\xD0\xCE\xC4\0ignored"), "中文");
    EXPECT_EQ(OemToUnicodeString(nullptr), "");
    const char ansi[] = {'a', '\0', '\xD6', '\xD0'};
    // The length decides what is converted, so the embedded NUL survives into the 5-byte result,
    // and a length of 0 converts nothing.
    EXPECT_EQ(AnsiBytesToUnicode(ansi, sizeof ansi), std::string("a\0中", 5));
    EXPECT_EQ(AnsiBytesToUnicode(ansi, 0), "");

    const TFormatSettings& format = DateTimeFormat();
    EXPECT_EQ(format.DateSeparator, "-");
    EXPECT_EQ(format.TimeSeparator, ":");
    EXPECT_EQ(format.ShortDateFormat, "YYYY-MM-DD");
    EXPECT_EQ(format.ShortTimeFormat, "HH:NN:SS");
    // The decimal separator is only required to be non-empty; the speed test adapts to its value
    // through dot().
    EXPECT_FALSE(format.DecimalSeparator.empty());
}

}  // namespace
}  // namespace sorrel
