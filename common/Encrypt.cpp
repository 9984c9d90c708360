/*
 * Computes the datagram checksum, scrambles datagrams with a fixed key table, and scrambles
 * profile passwords with a shared text key. EncryptPacket checksums the plain bytes first and uses
 * that checksum to pick the starting offset in the key table. DecryptPacket, given the same
 * checksum, undoes the XOR and then checks the recovered bytes against it. On x86 CPUs that
 * support carry-less multiplication, the checksum folds the bulk of a large buffer that way and
 * uses table lookups for the rest. The password key is process-wide state behind a mutex, and each
 * call copies it out.
 */
#include "common/Encrypt.h"

#include <array>
#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/Text.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Set only on x86 builds; CalcCRC32 still checks at run time that the CPU has the instructions.
#define SORREL_CRC_CLMUL 1
#endif

namespace sorrel {
namespace {

// Slicing-by-8 tables: kTables[0] is the classic byte table.
struct CrcTables {
    // t[s][i] is the CRC contribution of byte value i followed by s zero bytes, which lets
    // crcTable handle eight bytes with eight independent lookups.
    std::array<std::array<uint32_t, 256>, 8> t{};
    // constexpr, so kCrc is complete at compile time, before KeyTable's constructor reads it.
    constexpr CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        // Each later table extends the previous one by one zero byte: it shifts out the low byte
        // and folds that byte back in through table 0.
        for (uint32_t i = 0; i < 256; ++i)
            for (size_t s = 1; s < 8; ++s)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};

constexpr CrcTables kCrc;

// The scramble table twice in a row, so that an 8-byte read starting anywhere in the first copy
// needs no wrap-around.
struct KeyTable {
    alignas(64) uint8_t bytes[2048];
    KeyTable() {
        // Each word mixes two CRC table entries; any fixed rule serves as long as all parties share it.
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t a = kCrc.t[0][(i * 167u + 13u) & 0xFF];
            const uint32_t b = kCrc.t[0][(255u - i) & 0xFF];
            const uint32_t w = a ^ ((b << 11) | (b >> 21)) ^ (i * 0x9E3779B1u);
            for (int k = 0; k < 4; ++k)
                bytes[i * 4 + k] = static_cast<uint8_t>(w >> (8 * k));
        }
        // The second copy lets scramble read 8 bytes from any index below 1024 without wrapping.
        // For example, index 1020 reads bytes 1020..1027, and the last four come from the copy's
        // start.
        std::memcpy(bytes + 1024, bytes, 1024);
    }
};

// A function-local static, so the table is built once, on the first call, even if several threads
// make that call at the same time.
const KeyTable& keyTable() {
    static const KeyTable table;
    return table;
}

// memcpy reads 8 bytes at any alignment. The value is in host byte order, which is the same for
// key and data, so XORing the words works byte by byte.
inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// XORs the bytes with the key table, starting at the offset given by the checksum's low 10 bits.
// XOR undoes itself, so the same call unscrambles. For example, checksum 0x1234 starts at 0x234 =
// 564.
void scramble(uint32_t checksum, uint8_t* p, size_t n) {
    const uint8_t* key = keyTable().bytes;
    size_t index = checksum & 1023u;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t v = load64(p + i) ^ load64(key + index);
        std::memcpy(p + i, &v, 8);
        // Masking wraps the index modulo 1024, so the key stream repeats every 1024 bytes of data.
        index = (index + 8) & 1023u;
    }
    // The tail of fewer than 8 bytes continues the same key stream one byte at a time.
    for (; i < n; ++i) {
        p[i] ^= key[index];
        index = (index + 1) & 1023u;
    }
}

// Holds the key in force, starting as the default. The mutex guards reads against SetPasswordKey's
// replacement.
struct PasswordKeyHolder {
    std::mutex lock;
    std::string key{kDefaultPasswordKey};
};

PasswordKeyHolder& passwordKey() {
    static PasswordKeyHolder holder;
    return holder;
}

// Code points of a UTF-8 text; a malformed byte counts as its own value.
template <typename F>
void forEachCodePoint(std::string_view s, F f) {
    size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i]);
        size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A stray continuation byte (0x80..0xBF), or a sequence cut short by the end of the text,
        // counts as one code point equal to that byte. Continuation bytes are not checked; only
        // their low 6 bits are taken.
        if (lead >= 0x80 && lead < 0xC0) len = 1;
        uint32_t cp = lead;
        if (len > 1 && i + len <= s.size()) {
            // Keeps the lead byte's payload bits. The mask is 0xFF >> 3 = 0x1F for a length of 2,
            // 0x0F for 3, and 0x07 for 4.
            cp = lead & (0xFF >> (len + 1));
            for (size_t k = 1; k < len; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        } else {
            len = 1;
        }
        f(cp);
        i += len;
    }
}

// DecryptPassword passes only values below 0x100, so one or two bytes are enough. For example,
// 0xE9 becomes C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Takes eight bytes per step: the running crc is XORed into the word's low 32 bits, and each byte
// is looked up in the table for its distance from the end. The bytes left over go one at a time
// through table 0.
uint32_t crcTable(uint32_t crc, const uint8_t* p, size_t left) {
    const auto& t = kCrc.t;
    while (left >= 8) {
        const uint64_t v = load64(p) ^ crc;
        crc = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
              t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
        p += 8;
        left -= 8;
    }
    while (left-- > 0)
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

#ifdef SORREL_CRC_CLMUL
// Carry-less multiplication folding of the reflected CRC-32 (four 128-bit lanes, then one, then a
// Barrett reduction). Takes and returns the raw register; n is a multiple of 16 and at least 64.
__attribute__((target("pclmul,sse4.1"))) uint32_t crcClmul(uint32_t crc, const uint8_t* p, size_t n) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

    auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    auto fold = [](__m128i x, __m128i k, __m128i next) __attribute__((target("pclmul,sse4.1"))) {
        const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
        const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
        return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
    };

    // The incoming crc is XORed into the first 4 data bytes, which is how the register enters the
    // fold.
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    n -= 64;
    // Each of the four lanes is carried forward 64 bytes and XORed with the matching 16-byte block
    // of the next 64 bytes.
    while (n >= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
        p += 64;
        n -= 64;
    }
    // The four lanes are collapsed into one, and the remaining 16-byte blocks are folded in. Any
    // tail under 16 bytes never reaches this function.
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    while (n >= 16) {
        x1 = fold(x1, k3k4, load(p));
        p += 16;
        n -= 16;
    }
    // 128 bits down to 64, then 64 down to 32 by Barrett reduction.
    __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), k5k0, 0x00));
    __m128i r = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
    r = _mm_clmulepi64_si128(_mm_and_si128(r, low32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, r), 1));
}

bool haveClmul() {
    // Checked once per process. Both features are needed because the folds use PCLMULQDQ and the
    // final extract uses an SSE4.1 instruction.
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return have;
}
#endif

}  // namespace

uint32_t CalcCRC32(const void* buffer, int n) {
    uint32_t crc = kCrcStartValue;
    if (n <= 0) return crc;
    const auto* p = static_cast<const uint8_t*>(buffer);
    size_t left = static_cast<size_t>(n);
#ifdef SORREL_CRC_CLMUL
    // Only a multiple of 16 bytes, and at least 64, goes to the folding path. For example, n = 100
    // sends 96 bytes there and the last 4 through the table.
    if (left >= 64 && haveClmul()) {
        const size_t bulk = left & ~size_t{15};
        crc = crcClmul(crc, p, bulk);
        p += bulk;
        left -= bulk;
    }
#endif
    return crcTable(crc, p, left);
}

uint32_t EncryptPacket(void* buffer, int n) {
    // The checksum is taken before scrambling, so it covers the plain bytes and also sets the
    // scramble offset.
    const uint32_t crc = CalcCRC32(buffer, n);
    if (n > 0) scramble(crc, static_cast<uint8_t*>(buffer), static_cast<size_t>(n));
    return crc;
}

bool DecryptPacket(uint32_t checksum, void* buffer, int n) {
    // The checksum serves as the key offset. With a wrong checksum the bytes come out wrong and
    // then fail the comparison.
    if (n > 0) scramble(checksum, static_cast<uint8_t*>(buffer), static_cast<size_t>(n));
    return CalcCRC32(buffer, n) == checksum;
}

void InitPacketKeyTable() {
    // Calling keyTable builds the static table now rather than on the first packet.
    keyTable();
}

const uint8_t* PacketKeyTable() {
    return keyTable().bytes;
}

std::string PasswordKey() {
    auto& holder = passwordKey();
    std::lock_guard guard(holder.lock);
    return holder.key;
}

bool SetPasswordKey(std::string_view key) {
    // Requires exactly 62 letters or digits. Each char is cast to unsigned char, as isalnum
    // requires.
    if (key.size() != 62) return false;
    for (char c : key)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    auto& holder = passwordKey();
    std::lock_guard guard(holder.lock);
    holder.key = std::string(key);
    return true;
}

std::string EncryptPassword(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The key is copied once, so a SetPasswordKey running at the same time cannot change it
    // partway through the text.
    const std::string key = PasswordKey();
    std::string out;
    size_t i = 0;
    forEachCodePoint(text, [&](uint32_t cp) {
        // Only the low 8 bits of each code point are kept, XORed with the key character at its
        // position modulo the key length. For example, 'A' (0x41) with key character 'x' (0x78)
        // gives 0x39, written "39".
        const uint8_t b = static_cast<uint8_t>(cp) ^ static_cast<uint8_t>(key[i % key.size()]);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
        ++i;
    });
    return out;
}

std::string DecryptPassword(std::string_view text) {
    const std::string key = PasswordKey();
    std::string out;
    // i counts pairs, so each byte meets the same key character that EncryptPassword used at that
    // position.
    for (size_t i = 0; i < text.size() / 2; ++i) {
        const int hi = HexDigitValue(text[2 * i]);
        const int lo = HexDigitValue(text[2 * i + 1]);
        const uint8_t v = (hi < 0 || lo < 0) ? 0 : static_cast<uint8_t>(hi * 16 + lo);
        appendUtf8(out, static_cast<uint8_t>(v ^ static_cast<uint8_t>(key[i % key.size()])));
    }
    return out;
}

}  // namespace sorrel
