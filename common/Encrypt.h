// Datagram checksum and scrambling, and the reversible password scrambler of the profile files.
// None of it is a cipher: the checksum rejects damaged or foreign datagrams, the scramblers keep
// casual readers out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorrel {

// Start value of the datagram checksum; every program and peer uses the same one.
inline constexpr uint32_t kCrcStartValue = 0x5A17C3E9u;

// Key of the password scrambler unless the settings give another: 62 letters and digits.
inline constexpr std::string_view kDefaultPasswordKey =
    "5CZI5ofa1hB717VLFLFWkTg3tuNVm2wcV9mKLeob27LGoE1SRHAErk7SQVLtes";

// Reflected CRC-32 (IEEE 802.3 polynomial) from kCrcStartValue, without final inversion.
// For n of 0 or less the result is the start value.
uint32_t CalcCRC32(const void* buffer, int n);

// Checksums the n plain bytes, scrambles them in place and returns the checksum.
uint32_t EncryptPacket(void* buffer, int n);

// Unscrambles the n bytes in place with the given checksum; true when they then match it.
bool DecryptPacket(uint32_t checksum, void* buffer, int n);

// Builds the 1024-byte scramble table; idempotent, and done before first use in any case.
void InitPacketKeyTable();

// The 1024-byte scramble table (for tests and tools that must agree with it).
const uint8_t* PacketKeyTable();

// Scrambled password as upper-case hexadecimal, two digits per character (low 8 bits of each code point).
std::string EncryptPassword(std::string_view text);
// The password back; a pair that is not hexadecimal counts as 0 and a trailing single digit is ignored.
std::string DecryptPassword(std::string_view text);

// The password key in force; a key that is empty or not 62 letters and digits is refused.
std::string PasswordKey();
bool SetPasswordKey(std::string_view key);

}  // namespace sorrel
