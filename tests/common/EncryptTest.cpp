/*
 * Checks the packet checksum, packet scrambling and password encoding against an independent
 * reference and fixed known answers. CalcCRC32 is compared with a bitwise CRC over many lengths
 * and misaligned starts. EncryptPacket returns the CRC of the plain body and XORs the body with
 * PacketKeyTable, starting at an index taken from that CRC; DecryptPacket reverses this and checks
 * the CRC. Passwords become upper-case hex under a settable global key, so the key test restores
 * the default before it ends.
 */
#include "common/Encrypt.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace sorrel {
namespace {

// Bit-by-bit reflected CRC-32 from the same start value, without final inversion.
uint32_t referenceCrc(const uint8_t* p, size_t n) {
    uint32_t crc = kCrcStartValue;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc;
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

TEST(Encrypt, CrcOfNothingIsTheStartValue) {
    uint8_t b = 1;
    // A zero or negative length, or a null pointer with zero length, leaves the start value
    // unchanged.
    EXPECT_EQ(CalcCRC32(&b, 0), kCrcStartValue);
    EXPECT_EQ(CalcCRC32(&b, -4), kCrcStartValue);
    EXPECT_EQ(CalcCRC32(nullptr, 0), kCrcStartValue);
}

TEST(Encrypt, CrcMatchesBitwiseReferenceAtEveryLengthAndAlignment) {
    const auto data = randomBytes(1400, 1);
    // Offsets 1, 3 and 7 start the data off word alignment, and the lengths straddle multiples of
    // 8, 16, 64 and 128.
    for (size_t offset : {0, 1, 3, 7}) {
        for (size_t n :
             {1, 2, 7, 8, 9, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 1284, 1300, 1310, 1392}) {
            EXPECT_EQ(CalcCRC32(data.data() + offset, static_cast<int>(n)),
                      referenceCrc(data.data() + offset, n))
                << "offset " << offset << " length " << n;
        }
    }
}

TEST(Encrypt, ScramblingRoundTripsAndChecksWholeBody) {
    for (size_t n : {1, 5, 8, 100, 1023, 1024, 1025, 1300, 3000}) {
        const auto plain = randomBytes(n, static_cast<unsigned>(n));
        auto packet = plain;
        const uint32_t crc = EncryptPacket(packet.data(), static_cast<int>(n));
        EXPECT_EQ(crc, CalcCRC32(plain.data(), static_cast<int>(n)));
        // The scrambled body must differ from the plain one at every length, even 1.
        EXPECT_NE(packet, plain) << n;
        // Decrypting restores the body in place and answers true when the CRC matches.
        EXPECT_TRUE(DecryptPacket(crc, packet.data(), static_cast<int>(n)));
        EXPECT_EQ(packet, plain) << n;
    }
}

TEST(Encrypt, DamagedOrForeignDatagramsAreRejected) {
    const auto plain = randomBytes(600, 9);
    auto packet = plain;
    const uint32_t crc = EncryptPacket(packet.data(), 600);
    auto flipped = packet;
    // A single flipped bit, a checksum one bit off, and a body one byte short must each be
    // rejected.
    flipped[300] ^= 0x01;
    EXPECT_FALSE(DecryptPacket(crc, flipped.data(), 600));
    auto wrongSum = packet;
    EXPECT_FALSE(DecryptPacket(crc ^ 0x400, wrongSum.data(), 600));
    auto shorter = packet;
    EXPECT_FALSE(DecryptPacket(crc, shorter.data(), 599));
}

TEST(Encrypt, ScrambleIndexStartsAtChecksumLowBitsAndWraps) {
    // XOR with the table is its own inverse, and a body of 1024 bytes or more wraps once.
    const uint8_t* table = PacketKeyTable();
    // With an all-zero body, each scrambled byte equals the table byte at (crc + i) % 1024, which
    // exposes the index directly; 1100 bytes run past the end of the 1024-byte table.
    std::vector<uint8_t> zeros(1100, 0);
    const uint32_t crc = CalcCRC32(zeros.data(), 1100);
    auto packet = zeros;
    EncryptPacket(packet.data(), 1100);
    for (size_t i = 0; i < packet.size(); ++i)
        ASSERT_EQ(packet[i], table[(crc + i) % 1024]) << i;
    // The table is not trivially constant.
    std::set<uint8_t> distinct(table, table + 1024);
    // More than 200 distinct byte values among the 1024 entries.
    EXPECT_GT(distinct.size(), 200u);
}

// Every party must derive the same table and checksum: values worked out by hand from the derivation
// rule, so a change to either (which would make peers unable to read each other) fails here.
TEST(Encrypt, KnownAnswersForTableChecksumAndScrambledBytes) {
    const uint8_t* table = PacketKeyTable();
    const std::vector<uint8_t> start(table, table + 8), middle(table + 512, table + 516),
        end(table + 1016, table + 1024);
    EXPECT_EQ(start, (std::vector<uint8_t>{0xD5, 0x15, 0xCD, 0x69, 0xF4, 0xD4, 0xC3, 0x7C}));
    EXPECT_EQ(middle, (std::vector<uint8_t>{0x18, 0x49, 0xD0, 0x5B}));
    EXPECT_EQ(end, (std::vector<uint8_t>{0x3B, 0xA0, 0x50, 0x99, 0x22, 0xF3, 0x93, 0x3D}));

    std::vector<uint8_t> packet{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(CalcCRC32(packet.data(), 9), 0x402DD33Du);
    EXPECT_EQ(EncryptPacket(packet.data(), 9), 0x402DD33Du);
    EXPECT_EQ(packet, (std::vector<uint8_t>{0x83, 0xB8, 0xE0, 0x8B, 0xE8, 0x1E, 0x86, 0x1E, 0xBB}));
}

TEST(Encrypt, PasswordRoundTrips) {
    struct Case {
        std::string plain;
        bool survives;
    };
    const Case cases[] = {
        {"", true},
        {"secret", true},
        {std::string(130, 'x'), true},  // longer than the key: it repeats
        {"caf\xC3\xA9", true},          // U+00E9 fits in 8 bits
        {"\xE4\xB8\xAD", false},        // U+4E2D keeps only its low 8 bits
    };
    for (const auto& c : cases) {
        const std::string hex = EncryptPassword(c.plain);
        for (char ch : hex)
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)) && !std::islower(ch));
        // Characters above 8 bits lose their high bits, so only the last case fails to round-trip.
        EXPECT_EQ(DecryptPassword(hex) == c.plain, c.survives) << c.plain;
    }
    // Two characters encode as four hex digits, one pair per character.
    EXPECT_EQ(EncryptPassword("ab").size(), 4u);
}

TEST(Encrypt, PasswordDecodingIgnoresOddTailAndCountsBadPairsAsZero) {
    const std::string hex = EncryptPassword("ab");
    // A trailing odd digit is dropped.
    EXPECT_EQ(DecryptPassword(hex + "F"), "ab");
    EXPECT_EQ(DecryptPassword(""), "");
    // A single digit makes no pair, so it yields nothing.
    EXPECT_EQ(DecryptPassword("Z"), "");
    // "ZZ" reads as 0, so the result is the first key character itself.
    EXPECT_EQ(DecryptPassword("ZZ"), std::string(1, kDefaultPasswordKey[0]));
}

TEST(Encrypt, PasswordKeyIsASettingWithChecks) {
    EXPECT_EQ(PasswordKey(), kDefaultPasswordKey);
    // A too-short key and a 62-character key ending in '!' are refused, while 62 'k's are accepted
    // below.
    EXPECT_FALSE(SetPasswordKey("short"));
    EXPECT_FALSE(SetPasswordKey(std::string(61, 'a') + "!"));
    const std::string other(62, 'k');
    ASSERT_TRUE(SetPasswordKey(other));
    const std::string hex = EncryptPassword("pw");
    EXPECT_EQ(DecryptPassword(hex), "pw");
    // Restoring the default key keeps later tests unaffected, and text encoded under the other key
    // no longer decodes to pw.
    ASSERT_TRUE(SetPasswordKey(kDefaultPasswordKey));
    EXPECT_NE(DecryptPassword(hex), "pw");
}

}  // namespace
}  // namespace sorrel
