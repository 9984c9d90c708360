/*
 * Compresses whole 64-byte SHA-1 blocks into a five-word state, choosing on every call between the
 * x86 SHA instructions and a portable round loop that gives the same results. Whether the CPU has
 * the instructions is asked of cpuid once and cached, while the forcePortable flag can be flipped
 * at any time and is read again on each call. The instruction path expands one block into 20
 * template-instantiated groups of four rounds, keeping the message schedule in four registers
 * chosen by group index and the e value in two registers that alternate.
 */
#include "common/SHA1Compress.h"

#include <atomic>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SORREL_SHA_NI 1
#endif

namespace sorrel {
namespace {

// Callers pass only 1, 5 and 30, so both shift counts stay within 1 to 31.
inline uint32_t rol(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// SHA-1 reads its message words most significant byte first, whatever the host's byte order.
inline uint32_t loadBigEndian(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Portable compression with a 16-word rolling schedule; the round loops unroll fully.
void compressPortable(uint32_t state[5], const uint8_t* data, size_t blocks) {
    // The working variables stay in locals across all blocks and are stored to state only once,
    // after the last block.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = loadBigEndian(data + 4 * i);
        const uint32_t sa = a, sb = b, sc = c, sd = d, se = e;

        // w keeps only the last 16 words: word i is rol1(w[i-3]^w[i-8]^w[i-14]^w[i-16]), and
        // modulo 16 those are i+13, i+8, i+2 and i; for i=16 it reads w[13], w[8], w[2], w[0] and
        // overwrites w[0].
        auto schedule = [&w](int i) {
            const uint32_t v = rol(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
            w[i & 15] = v;
            return v;
        };
        auto round = [&](uint32_t f, uint32_t k, uint32_t wi) {
            const uint32_t t = rol(a, 5) + f + e + k + wi;
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = t;
        };
#pragma GCC unroll 20
        // d ^ (b & (c ^ d)) equals (b & c) | (~b & d) with one operation less.
        for (int i = 0; i < 16; ++i)
            round(d ^ (b & (c ^ d)), 0x5A827999u, w[i]);
#pragma GCC unroll 4
        for (int i = 16; i < 20; ++i)
            round(d ^ (b & (c ^ d)), 0x5A827999u, schedule(i));
#pragma GCC unroll 20
        for (int i = 20; i < 40; ++i)
            round(b ^ c ^ d, 0x6ED9EBA1u, schedule(i));
#pragma GCC unroll 20
        for (int i = 40; i < 60; ++i)
            round((b & c) + (d & (b ^ c)), 0x8F1BBCDCu, schedule(i));
#pragma GCC unroll 20
        for (int i = 60; i < 80; ++i)
            round(b ^ c ^ d, 0xCA62C1D6u, schedule(i));

        a += sa;
        b += sb;
        c += sc;
        d += sd;
        e += se;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
}

#ifdef SORREL_SHA_NI
// Only these functions are built for the SHA instructions; they are reached only after cpuHasSha
// has said the CPU has them.
#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds of group G (0 to 19). The message words of group G sit in m[G % 4]; each group also
// advances the schedule for the groups 1, 2 and 3 ahead (sha1msg2, xor, sha1msg1).
template <int G>
SHA_TARGET inline void shaGroup(__m128i& abcd, __m128i (&e)[2], __m128i (&m)[4], const uint8_t* data,
                                __m128i mask) {
    // The first four groups load the block, 16 bytes each, byte-swapped into the word order the
    // instructions expect.
    if constexpr (G < 4)
        m[G] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * G)), mask);
    // cur holds e for this group; the other register receives abcd, from which sha1nexte derives e
    // in the next group.
    __m128i& cur = e[G & 1];
    if constexpr (G == 0)
        cur = _mm_add_epi32(cur, m[0]);
    else
        cur = _mm_sha1nexte_epu32(cur, m[G & 3]);
    e[(G + 1) & 1] = abcd;
    if constexpr (G >= 3 && G <= 18) m[(G + 1) & 3] = _mm_sha1msg2_epu32(m[(G + 1) & 3], m[G & 3]);
    // G / 5 selects the round function and constant: groups 0 to 4 are rounds 0 to 19, and so on.
    abcd = _mm_sha1rnds4_epu32(abcd, cur, G / 5);
    if constexpr (G >= 1 && G <= 16) m[(G + 3) & 3] = _mm_sha1msg1_epu32(m[(G + 3) & 3], m[G & 3]);
    if constexpr (G >= 2 && G <= 17) m[(G + 2) & 3] = _mm_xor_si128(m[(G + 2) & 3], m[G & 3]);
}

// The fold expands groups 0 to 19 strictly in order, since each group reads registers the previous
// one updated.
template <int... G>
SHA_TARGET inline void shaBlock(__m128i& abcd, __m128i (&e)[2], __m128i (&m)[4], const uint8_t* data,
                                __m128i mask, std::integer_sequence<int, G...>) {
    (shaGroup<G>(abcd, e, m, data, mask), ...);
}

SHA_TARGET void compressShaNi(uint32_t state[5], const uint8_t* data, size_t blocks) {
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // sha1rnds4 keeps a in the highest lane, so the words are loaded in reverse order and reversed
    // again before the store.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcdSave = abcd, eSave = e0;
        __m128i e[2] = {e0, _mm_setzero_si128()};
        __m128i m[4];
        shaBlock(abcd, e, m, data, mask, std::make_integer_sequence<int, 20>{});
        // Group 19 left the abcd from before its rounds in e[0]; sha1nexte derives the final e
        // from it and adds the saved e.
        e0 = _mm_sha1nexte_epu32(e[0], eSave);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }
    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// Asked of cpuid itself: not every compiler's __builtin_cpu_supports knows "sha".
bool cpuidHasSha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // SSSE3 and SSE4.1 come from leaf 1; the SHA bit comes from leaf 7, which is queried only when
    // the CPU reports that leaf.
    const bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return ssse3 && sse41 && (b & bit_SHA);
}

bool cpuHasSha() {
    static const bool have = cpuidHasSha();
    return have;
}
#endif

// Relaxed order is enough: the flag guards no other memory, and a change takes effect at the next
// compression call.
std::atomic<bool> forcePortable{false};

}  // namespace

bool SHA1UsesCpuExtensions() {
#ifdef SORREL_SHA_NI
    return cpuHasSha() && !forcePortable.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

void SHA1ForcePortable(bool force) {
    forcePortable.store(force, std::memory_order_relaxed);
}

// The path is chosen per call, so SHA1ForcePortable takes effect between calls without any reset
// of a running hash.
void SHA1CompressBlocks(uint32_t state[5], const uint8_t* data, size_t blocks) {
#ifdef SORREL_SHA_NI
    if (SHA1UsesCpuExtensions()) {
        compressShaNi(state, data, blocks);
        return;
    }
#endif
    compressPortable(state, data, blocks);
}

}  // namespace sorrel
