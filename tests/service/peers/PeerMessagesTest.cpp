/*
 * Checks the peer message encoders and decoders against fixed lengths, field offsets and round
 * trips, and against bytes that are cut short, lengthened or overwritten at known offsets. Each
 * test fills a message struct, encodes it to TBytes, then decodes the bytes or a tampered copy and
 * checks whether it is accepted and what comes back. The token tests and ReadPlainLayout check
 * that an 8-byte token appended after a reply's fixed fields is never taken for a bitmap by a
 * reader of the plain layout. The last test runs every decoder on every prefix of sample messages,
 * so a sanitizer can catch any read past the end.
 */
#include "service/peers/PeerMessages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/ByteOrder.h"
#include "common/Encrypt.h"
#include "common/TaskIndexFile.h"

namespace sorrel {
namespace {

// Every byte of the digest is b, which gives each test a distinct hash that is easy to recognise
// without computing any SHA-1.
TSHA1Digest hashOf(uint8_t b) {
    TSHA1Digest h;
    h.fill(b);
    return h;
}

// inet_addr returns the address in network byte order, so its four bytes in memory read in dotted
// order; the check of offsets 12 to 15 in the relayed query depends on that.
uint32_t ip(const char* text) {
    return inet_addr(text);
}

TEST(PeerMessages, QueriesHaveTheirLayoutsAndLengths) {
    TQueryFileRelayed q;
    q.TargetUserId = 7, q.SenderUserId = 9, q.SenderIp = ip("127.0.0.2"), q.SenderPort = 6661;
    // 5000000000 is above 2^32, so the round trip shows that the size field is wider than 32 bits.
    q.ClientVersion = 1200, q.NatType = 3, q.Hash = hashOf(0xAB), q.FileSize = 5000000000LL, q.DownType = 1;
    // In UTF-8 the name takes 2×3+4 = 10 bytes, but the length byte at offset 51 is expected to be
    // 8, which is 2×2+4, so the name is carried in GBK and converted back on decode.
    q.Name = "电影.avi";
    // The short form leaves the name out: it is 51 bytes against 307, and its name decodes as
    // empty.
    const TBytes full = EncodeQueryFileRelayed(q, false), shortForm = EncodeQueryFileRelayed(q, true);
    ASSERT_EQ(full.size(), 307u);
    ASSERT_EQ(shortForm.size(), 51u);
    EXPECT_EQ(full[0], 16);
    EXPECT_EQ(shortForm[0], 39);
    EXPECT_EQ(std::vector<uint8_t>(full.begin() + 12, full.begin() + 16),
              (std::vector<uint8_t>{127, 0, 0, 2}));
    EXPECT_EQ(full[51], 8);  // the name's length in GBK bytes
    TQueryFileRelayed back;
    ASSERT_TRUE(DecodeQueryFileRelayed(full.data(), int64_t(full.size()), back));
    EXPECT_EQ(back.Name, "电影.avi");
    EXPECT_EQ(back.FileSize, 5000000000LL);
    EXPECT_EQ(back.SenderIp, ip("127.0.0.2"));
    ASSERT_TRUE(DecodeQueryFileRelayed(shortForm.data(), int64_t(shortForm.size()), back));
    EXPECT_EQ(back.Name, "");
    TBytes relayed = full;
    relayed[21] = 1;  // byte 21 set: dropped
    EXPECT_FALSE(DecodeQueryFileRelayed(relayed.data(), int64_t(relayed.size()), back));

    TQueryFile f;
    f.Hash = hashOf(1), f.FileSize = 10, f.SenderUserId = 5, f.Name = "a.bin";
    const TBytes file = EncodeQueryFile(f);
    ASSERT_EQ(file.size(), 296u);
    TQueryFile fb;
    // The direct query is a fixed 296 bytes for this name, so a buffer one byte shorter is
    // refused.
    EXPECT_FALSE(DecodeQueryFile(file.data(), 295, fb));
    EXPECT_TRUE(DecodeQueryFile(file.data(), 296, fb));
    EXPECT_EQ(fb.Name, "a.bin");
}

TEST(PeerMessages, RepliesAndRequestsRoundTrip) {
    TQueryFileReply reply;
    reply.Hash = hashOf(2), reply.FileSize = 3000, reply.UserId = 11, reply.State = qsPartial;
    reply.Name = "x.iso", reply.Bitmap = {0x05};
    const TBytes r = EncodeQueryFileReply(reply);
    // 294 fixed bytes plus the single bitmap byte; the same 294 base appears in the token tests
    // below.
    ASSERT_EQ(r.size(), 295u);
    TQueryFileReply rb;
    ASSERT_TRUE(DecodeQueryFileReply(r.data(), int64_t(r.size()), rb));
    EXPECT_EQ(rb.Bitmap, TBytes{0x05});
    // A reply that names no user (UserId 0) is refused even though it encodes.
    reply.UserId = 0;
    const TBytes anonymous = EncodeQueryFileReply(reply);
    EXPECT_FALSE(DecodeQueryFileReply(anonymous.data(), int64_t(anonymous.size()), rb));

    TRequestBlocks req;
    req.Hash = hashOf(3), req.SenderUserId = 4, req.Blocks = {0, 1, 2, 1000000};
    const TBytes q = EncodeRequestBlocks(req);
    // 293 fixed bytes plus four indices of 4 bytes each; 1000000 fits in such a slot and comes
    // back unchanged.
    ASSERT_EQ(q.size(), 293u + 16);
    TRequestBlocks qb;
    ASSERT_TRUE(DecodeRequestBlocks(q.data(), int64_t(q.size()), qb));
    EXPECT_EQ(qb.Blocks, req.Blocks);
    EXPECT_FALSE(DecodeRequestBlocks(q.data(), int64_t(q.size()) - 1, qb));  // a count past the end

    TFindPeers find{9, 2, hashOf(4), 77};
    const TBytes fp = EncodeFindPeers(find);
    ASSERT_EQ(fp.size(), 33u);
    TFindPeers fpb;
    ASSERT_TRUE(DecodeFindPeers(fp.data(), 33, fpb));
    EXPECT_EQ(fpb.Session, 77u);
    // These pin the encoded lengths of the short requests that carry little more than a hash.
    EXPECT_EQ(EncodeFindUrls(hashOf(5)).size(), 24u);
    EXPECT_EQ(EncodeFindFileByUrl({hashOf(6), 99, {}}).size(), 32u);
    EXPECT_EQ(EncodeFindFileByUrl({hashOf(6), 99, {}})[2], 2);
    EXPECT_EQ(EncodeGetBitmap(1, hashOf(7)).size(), 28u);
    EXPECT_EQ(EncodeGetSegmentHashes({hashOf(8), 1, 0, 0, 0, {}}).size(), 40u);
    // The reply to a find-by-URL is 73 bytes and carries a second hash, the content hash, back
    // intact.
    const TBytes byUrl = EncodeFindFileByUrlReply({hashOf(6), 99, hashOf(0xCD)});
    ASSERT_EQ(byUrl.size(), 73u);
    TFindFileByUrl byUrlBack;
    ASSERT_TRUE(DecodeFindFileByUrlReply(byUrl.data(), 73, byUrlBack));
    EXPECT_EQ(byUrlBack.ContentHash, hashOf(0xCD));
}

// A token rides after everything the fixed layouts hold: a partial answer keeps its whole bitmap, an
// answer without the mark keeps every byte after 294 as bitmap, and a request's token follows its
// indices (fewer than 8 bytes there are no token).
TEST(PeerMessages, TokensFollowTheFixedFieldsAndLeaveBitmapsWhole) {
    TQueryFileReply reply;
    reply.UserId = 7;
    reply.AskerReadsToken = true;
    reply.State = qsPartial;
    reply.Bitmap = {0x01, 0x02, 0x03};
    reply.Token = 0x0102030405060708u;
    TBytes bytes = EncodeQueryFileReply(reply);
    // 294 fixed bytes, 3 bitmap bytes, then the 8-byte token, 305 in all, with the mark written at
    // offset 2.
    ASSERT_EQ(bytes.size(), 294u + 3 + 8);
    EXPECT_EQ(GetLE(bytes.data() + 2, 2), kTokenMark);
    TQueryFileReply back;
    ASSERT_TRUE(DecodeQueryFileReply(bytes.data(), int64_t(bytes.size()), back));
    EXPECT_EQ(back.Bitmap, reply.Bitmap);
    EXPECT_EQ(back.Token, reply.Token);
    bytes[2] = 0;  // unmarked: the same bytes are all bitmap
    ASSERT_TRUE(DecodeQueryFileReply(bytes.data(), int64_t(bytes.size()), back));
    // 11 = 3 bitmap bytes + 8 token bytes: without the mark, the token becomes part of the bitmap
    // and the token reads as 0.
    EXPECT_EQ(back.Bitmap.size(), 11u);
    EXPECT_EQ(back.Token, 0u);
    // A zero token is not sent: the answer stays at 294 + 3 bytes and carries no mark.
    reply.Token = 0;
    bytes = EncodeQueryFileReply(reply);
    EXPECT_EQ(bytes.size(), 294u + 3);
    EXPECT_EQ(GetLE(bytes.data() + 2, 2), 0u);

    TRequestBlocks request;
    request.SenderUserId = 9;
    request.Blocks = {4, 5};
    request.Token = 0xA1B2C3D4E5F60718u;
    bytes = EncodeRequestBlocks(request);
    // 293 fixed bytes, two indices of 4 bytes each, then the 8-byte token.
    ASSERT_EQ(bytes.size(), 293u + 8 + 8);
    TRequestBlocks got;
    ASSERT_TRUE(DecodeRequestBlocks(bytes.data(), int64_t(bytes.size()), got));
    EXPECT_EQ(got.Blocks, request.Blocks);
    EXPECT_EQ(got.Token, request.Token);
    // Cut by one byte, only 7 bytes follow the indices, so no token is read and the two indices
    // still decode.
    ASSERT_TRUE(DecodeRequestBlocks(bytes.data(), int64_t(bytes.size()) - 1, got));
    EXPECT_EQ(got.Token, 0u);
    EXPECT_EQ(got.Blocks, request.Blocks);

    // A peer's requests are built again in one buffer: a shorter one without a token after a longer one
    // with it is exactly its own bytes, nothing of the earlier one left behind.
    TBytes reused;
    // Sixteen indices with a token make 293 + 64 + 8 = 365 bytes; the next request is 293 + 12 =
    // 305, so the buffer has to shrink for the equality to hold.
    request.Blocks = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EncodeRequestBlocksInto(request, reused);
    EXPECT_EQ(reused, EncodeRequestBlocks(request));
    request.Blocks = {20, 21, 22};
    request.Token = 0;
    EncodeRequestBlocksInto(request, reused);
    EXPECT_EQ(reused, EncodeRequestBlocks(request));
    ASSERT_TRUE(DecodeRequestBlocks(reused.data(), int64_t(reused.size()), got));
    EXPECT_EQ(got.Blocks, request.Blocks);
    EXPECT_EQ(got.Token, 0u);
}

// What a peer that reads the plain layout makes of an answer: the bytes after 294 are the answerer's
// bitmap when there are exactly (segments + 7) div 8 of them; otherwise the answerer holds everything.
struct TPlainReading {
    // Defaults to true, so an answer with no tail, or a tail of any other length, reads as a
    // complete copy.
    bool HasEverything = true;
    TBytes Bitmap;
};
TPlainReading ReadPlainLayout(const TBytes& answer, int32_t segments) {
    EXPECT_GE(answer.size(), 294u);
    // The first two bytes, read little-endian, must hold the reply's command code.
    EXPECT_EQ(GetLE(answer.data(), 2), uint64_t(CMD_QUERY_FILE_REPLY));
    TPlainReading reading;
    // For 57 to 64 segments (segments + 7) / 8 is 8, the same as a token's length, so a complete
    // answer whose only tail was its token would read here as a bitmap.
    if (answer.size() > 294 && answer.size() - 294 == size_t(segments + 7) / 8) {
        reading.HasEverything = false;
        reading.Bitmap.assign(answer.begin() + 294, answer.end());
    }
    return reading;
}

// The token never reaches a plain-layout reader as a bitmap: a complete copy reads as holding everything
// (for 57 to 64 segments too, where 8 bytes are a bitmap's length), a partial copy as exactly its bitmap.
// An asker that marked its query gets the token in both kinds; the token of a complete copy is also
// where earlier builds look for it, the last 8 bytes of a marked answer.
TEST(PeerMessages, APlainLayoutReaderNeverTakesTheTokenForABitmap) {
    const uint64_t token = 0x1122334455667788u;
    // The counts sit on both sides of the points where the bitmap gains a byte (8/9, 56/57, 64/65,
    // 72/73), and they cover every count from 56 to 65.
    for (int32_t segments : {1, 8, 9, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 72, 73}) {
        SCOPED_TRACE(segments);
        TFileLayout probe;
        // The probe supplies the segment size; the size is then segments − 1 whole segments plus a
        // 1000-byte last one, and the next assertion checks that this layout really has that many
        // segments.
        ASSERT_TRUE(TFileLayout::ForSize(int64_t(segments) * 512 * 1024, probe));
        TFileLayout layout;
        const int64_t size = int64_t(segments - 1) * probe.SegmentBytes() + 1000;
        ASSERT_TRUE(TFileLayout::ForSize(size, layout));
        ASSERT_EQ(layout.Segments, segments);
        // One bitmap byte per 8 segments, rounded up, so 9 segments give 2 bytes; 0xA5 makes the
        // filler easy to recognise.
        TBytes bitmap(size_t(segments + 7) / 8, 0xA5);
        TQueryFileReply reply;
        reply.Hash = hashOf(1), reply.FileSize = size, reply.UserId = 7, reply.Token = token;
        reply.Name = "big.iso";
        for (const bool marked : {false, true}) {
            SCOPED_TRACE(marked ? "marked query" : "plain query");
            reply.AskerReadsToken = marked;
            reply.State = qsComplete;
            const TBytes complete = EncodeQueryFileReply(reply);
            // A complete answer, token included, must never exceed the largest query answer.
            EXPECT_LE(int64_t(complete.size()), kMaxQueryAnswerBytes);
            TQueryFileReply back;
            ASSERT_TRUE(DecodeQueryFileReply(complete.data(), int64_t(complete.size()), back));
            EXPECT_EQ(back.Token, token);
            // The token of a complete copy is expected in the last 8 bytes, marked or not.
            EXPECT_EQ(GetLE(complete.data() + complete.size() - 8, 8), token);
            EXPECT_NE(back.Bitmap.size(), bitmap.size());  // read as holding everything here too
            if (!marked) {
                EXPECT_TRUE(ReadPlainLayout(complete, segments).HasEverything);
            }

            // A partial copy carries its token only when the query was marked; unmarked, the token
            // would read as part of the bitmap.
            reply.State = qsPartial;
            reply.Bitmap = bitmap;
            const TBytes partial = EncodeQueryFileReply(reply);
            ASSERT_TRUE(DecodeQueryFileReply(partial.data(), int64_t(partial.size()), back));
            EXPECT_EQ(back.Bitmap, bitmap);
            EXPECT_EQ(back.Token, marked ? token : 0u);
            if (!marked) {
                const TPlainReading plain = ReadPlainLayout(partial, segments);
                EXPECT_FALSE(plain.HasEverything);
                EXPECT_EQ(plain.Bitmap, bitmap);
            }
            // Cleared so that the next pass's complete answer is encoded without a bitmap.
            reply.Bitmap.clear();
        }
    }
    // The longest partial answer the serving side sends (its bitmap cut to the room left) stays within
    // the bound with its token.
    TQueryFileReply longest;
    longest.UserId = 7, longest.State = qsPartial, longest.Token = token, longest.AskerReadsToken = true;
    longest.FileSize = 40LL << 30;
    // The bitmap fills what remains after the 294 fixed bytes and the token, so the encoded answer
    // is exactly kMaxQueryAnswerBytes long.
    longest.Bitmap.assign(size_t(kMaxQueryAnswerBytes - 294 - kTokenBytes), 0xFF);
    EXPECT_EQ(int64_t(EncodeQueryFileReply(longest).size()), kMaxQueryAnswerBytes);

    // The mark of a query that takes tokens, and its absence, read back.
    for (const bool marked : {false, true}) {
        TQueryFile q;
        q.ReadsToken = marked;
        const TBytes direct = EncodeQueryFile(q);
        // The direct query carries its mark at offset 2, as the reply does; the relayed query is
        // checked in both forms for the same flag.
        EXPECT_EQ(GetLE(direct.data() + 2, 2), marked ? kTokenMark : 0u);
        TQueryFile qb;
        ASSERT_TRUE(DecodeQueryFile(direct.data(), int64_t(direct.size()), qb));
        EXPECT_EQ(qb.ReadsToken, marked);
        TQueryFileRelayed r;
        r.ReadsToken = marked;
        for (const bool shortForm : {false, true}) {
            const TBytes relayed = EncodeQueryFileRelayed(r, shortForm);
            TQueryFileRelayed rb;
            ASSERT_TRUE(DecodeQueryFileRelayed(relayed.data(), int64_t(relayed.size()), rb));
            EXPECT_EQ(rb.ReadsToken, marked);
        }
    }
}

TEST(PeerMessages, PeerListStopsAtTheFirstEntryThatNamesNoUsablePeer) {
    // A usable entry; each case below spoils one field of a copy of it.
    TPeerEntry good{21, ip("127.0.0.2"), 6661, ip("127.0.0.2"), 6661, 0, 0, 1200, 1};
    struct Case {
        const char* name;
        std::function<void(TPeerEntry&)> spoil;
    };
    // An entry whose UserId equals the receiver's id, 1000 as passed to the decoder, counts as
    // unusable.
    const std::vector<Case> cases = {
        {"NAT type 5", [](TPeerEntry& p) { p.NatType = 5; }},
        {"no user", [](TPeerEntry& p) { p.UserId = 0; }},
        {"the receiver itself", [](TPeerEntry& p) { p.UserId = 1000; }},
        {"no outside address", [](TPeerEntry& p) { p.OutsideIp = 0; }},
        {"no outside port", [](TPeerEntry& p) { p.OutsidePort = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPeerEntry bad = good;
        c.spoil(bad);
        // Good, good, bad, good decodes to two peers: reading stops at the bad entry, and the good
        // one after it is lost as well.
        TFindPeersReply reply{hashOf(1), {good, good, bad, good}};
        TBytes bytes = EncodeFindPeersReply(reply);
        TFindPeersReply back;
        ASSERT_TRUE(DecodeFindPeersReply(bytes.data(), int64_t(bytes.size()), 1000, back));
        EXPECT_EQ(back.Peers.size(), 2u);
    }
    TFindPeersReply one{hashOf(1), {good}};
    TBytes cut = EncodeFindPeersReply(one);
    TFindPeersReply back;
    // One byte short, the only entry is incomplete and is dropped, yet the decode still succeeds.
    ASSERT_TRUE(DecodeFindPeersReply(cut.data(), int64_t(cut.size()) - 1, 1000, back));
    EXPECT_TRUE(back.Peers.empty());  // an entry cut short is no entry
}

TEST(PeerMessages, UrlAnswersWithTooManyOrCutPairs) {
    TFindUrlsReply reply{hashOf(1), {{"http://127.0.0.1/a", ""}, {"ftp://127.0.0.1/b", "http://r/"}}};
    TBytes bytes = EncodeFindUrlsReply(reply);
    TFindUrlsReply back;
    ASSERT_TRUE(DecodeFindUrlsReply(bytes.data(), int64_t(bytes.size()), back));
    EXPECT_EQ(back.Urls, reply.Urls);
    // Cutting 3 bytes leaves the second pair incomplete, so only the first pair is returned.
    ASSERT_TRUE(DecodeFindUrlsReply(bytes.data(), int64_t(bytes.size()) - 3, back));
    EXPECT_EQ(back.Urls.size(), 1u);
    for (uint8_t count : {uint8_t(0), uint8_t(101), uint8_t(255)}) {
        // Byte 25 is overwritten as the pair count: zero gives no pairs, and 101 or 255 are
        // treated as too many, leaving the list empty while the decode still returns true.
        bytes[25] = count;
        ASSERT_TRUE(DecodeFindUrlsReply(bytes.data(), int64_t(bytes.size()), back));
        EXPECT_TRUE(back.Urls.empty());
    }
}

TEST(PeerMessages, SegmentHashAnswersMustBeExactlyAsLongAsTheirRange) {
    // The range 3..5 of 10 segments holds three hashes; at 20 bytes each after a 44-byte header,
    // that is the 104 bytes checked next.
    TSegmentHashes m{hashOf(1), 5000000, 3, 5, 10, {hashOf(3), hashOf(4), hashOf(5)}};
    const TBytes bytes = EncodeSegmentHashes(m);
    ASSERT_EQ(bytes.size(), 104u);
    TSegmentHashes back;
    EXPECT_TRUE(DecodeSegmentHashes(bytes.data(), 104, back));
    EXPECT_EQ(back.Hashes[2], hashOf(5));
    TBytes longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(DecodeSegmentHashes(longer.data(), int64_t(longer.size()), back));
    EXPECT_FALSE(DecodeSegmentHashes(bytes.data(), 103, back));
    // The first is refused because it runs backwards, the second because Last reaches Segments,
    // the third because its range is far longer than the bytes sent.
    for (auto [first, last, segments] :
         {std::tuple{5u, 3u, 10u}, {3u, 10u, 10u}, {0u, 0xFFFFFFFFu, 0xFFFFFFFFu}}) {
        TSegmentHashes bad = m;
        bad.First = first, bad.Last = last, bad.Segments = segments;
        const TBytes b = EncodeSegmentHashes(bad);
        EXPECT_FALSE(DecodeSegmentHashes(b.data(), int64_t(b.size()), back));
    }
    // Forged ranges whose length, counted in 32 bits, wraps to exactly the bytes sent (one hash, 64
    // bytes): 20 × (2^30 + 1) and 20 × (3 × 2^30 + 1) are 20 modulo 2^32.
    for (auto [first, last, segments] :
         {std::tuple{0u, 0x40000000u, 0x40000001u}, {7u, 0xC0000007u, 0xFFFFFFFFu}}) {
        TSegmentHashes forged{hashOf(1), 5000000, 0, 0, 1, {hashOf(3)}};
        TBytes b = EncodeSegmentHashes(forged);
        ASSERT_EQ(b.size(), 64u);
        // First, Last and Segments are written little-endian at offsets 32, 36 and 40, so the
        // header claims the forged range while the body still holds one hash.
        PutLE(b.data() + 32, first, 4);
        PutLE(b.data() + 36, last, 4);
        PutLE(b.data() + 40, segments, 4);
        // Refusal requires that the decoder not count the range's length modulo 2^32.
        EXPECT_FALSE(DecodeSegmentHashes(b.data(), int64_t(b.size()), back)) << first << ".." << last;
    }
}

TEST(PeerMessages, BitmapMustHoldItsWholeLength) {
    TBitmapMessage m{3, hashOf(1), {0xFF, 0x01}};
    TBytes bytes = EncodeBitmap(m);
    TBitmapMessage back;
    ASSERT_TRUE(DecodeBitmap(bytes.data(), int64_t(bytes.size()), back));
    EXPECT_EQ(back.Bitmap, m.Bitmap);
    // A buffer one byte shorter than its stated bitmap length is refused.
    EXPECT_FALSE(DecodeBitmap(bytes.data(), int64_t(bytes.size()) - 1, back));
    bytes[35] = 0xFF;  // a length near 4 GiB
    EXPECT_FALSE(DecodeBitmap(bytes.data(), int64_t(bytes.size()), back));
}

TEST(PeerMessages, BlockDatagramsCarryTheirCrcAndRefuseBadLengths) {
    TBlockDatagram block{hashOf(9), 42, 1, 7, TBytes(1024, 0x5A)};
    const TBytes d = EncodeBlockDatagram(block);
    ASSERT_EQ(d.size(), 36u + 1024);
    EXPECT_EQ(d[0], 2);
    // The CRC32 of everything from byte 5 on is stored little-endian in bytes 1 to 4; the payload
    // decoder is handed the bytes after them.
    EXPECT_EQ(CalcCRC32(d.data() + 5, int(d.size() - 5)),
              uint32_t(d[1]) | uint32_t(d[2]) << 8 | uint32_t(d[3]) << 16 | uint32_t(d[4]) << 24);
    TBlockDatagram back;
    ASSERT_TRUE(DecodeBlockPayload(d.data() + 5, int64_t(d.size() - 5), back));
    EXPECT_EQ(back.Index, 7);
    EXPECT_EQ(back.Data.size(), 1024u);
    // The header's data length then claims one byte more than the payload holds.
    EXPECT_FALSE(DecodeBlockPayload(d.data() + 5, int64_t(d.size() - 6), back));  // shorter than its L
    TBytes tooLong = d;
    // Bytes 34 and 35 hold the data length little-endian: 0x01 + 0x04 × 256 = 1025. The added byte
    // makes the payload match it, so only the limit of 1024 can refuse it; the encoder likewise
    // returns nothing for 1025 bytes of data.
    tooLong[34] = 0x01, tooLong[35] = 0x04;  // L = 1025
    tooLong.push_back(0);
    EXPECT_FALSE(DecodeBlockPayload(tooLong.data() + 5, int64_t(tooLong.size() - 5), back));
    EXPECT_TRUE(EncodeBlockDatagram({hashOf(1), 1, 0, 0, TBytes(1025)}).empty());
    // Index −1 with no data encodes and decodes, and the index comes back as −1.
    TBlockDatagram missing{hashOf(9), 42, 1, -1, {}};
    const TBytes m = EncodeBlockDatagram(missing);
    ASSERT_TRUE(DecodeBlockPayload(m.data() + 5, int64_t(m.size() - 5), back));
    EXPECT_EQ(back.Index, -1);
    // Blocks are 1024 bytes: 3000 = 2 × 1024 + 952, so index 0 gives 1024, index 2 gives 952, and
    // index 3 is past the end. 3072 is exactly three blocks, and negative or huge indices give 0.
    // INT64_MAX ends in a 1023-byte block, computed without overflow.
    EXPECT_EQ(BlockLengthOf(3000, 0), 1024);
    EXPECT_EQ(BlockLengthOf(3000, 2), 952);
    EXPECT_EQ(BlockLengthOf(3000, 3), 0);
    EXPECT_EQ(BlockLengthOf(3072, 3), 0);
    EXPECT_EQ(BlockLengthOf(3000, -1), 0);
    EXPECT_EQ(BlockLengthOf(3000, INT64_MAX), 0);
    EXPECT_EQ(BlockLengthOf(INT64_MAX, INT64_MAX / 1024), 1023);
}

TEST(PeerMessages, EveryPrefixOfEveryMessageIsRefusedOrReadSafely) {
    const std::vector<TBytes> messages = {
        EncodeQueryFileRelayed({}, false),
        EncodeQueryFileRelayed({}, true),
        EncodeQueryFile({}),
        EncodeQueryFileReply({hashOf(1), 1, 5, 0, qsPartial, "n", {1, 2, 3}}),
        EncodeRequestBlocks({hashOf(1), 1, 0, 0, "n", {1, 2}}),
        EncodeFindPeersReply({hashOf(1), {{5, ip("127.0.0.2"), 1, 0, 0, 0, 0, 0, 0}}}),
        EncodeFindUrlsReply({hashOf(1), {{"a", "b"}}}),
        EncodeFindFileByUrlReply({}),
        EncodeBitmap({1, hashOf(1), {1}}),
        EncodeSegmentHashes({hashOf(1), 1, 0, 0, 1, {hashOf(2)}}),
    };
    for (const TBytes& full : messages) {
        // The command code is read from the message's own bytes, and every sample must have a
        // known minimum length.
        const uint16_t code = PeerCommandCode(full.data(), int64_t(full.size()));
        SCOPED_TRACE(code);
        ASSERT_GE(PeerCommandMinLength(code), 0);
        for (size_t n = 0; n <= full.size(); ++n) {
            TBytes prefix(full.begin(), full.begin() + std::ptrdiff_t(n));  // exact size: ASan sees overreads
            const uint8_t* p = prefix.data();
            const int64_t len = int64_t(n);
            TQueryFileRelayed a;
            TQueryFile b;
            TQueryFileReply c;
            TRequestBlocks d;
            TFindPeersReply e;
            TFindUrlsReply f;
            TFindFileByUrl g;
            TBitmapMessage h;
            TSegmentHashes i;
            // Every decoder runs on every prefix (no short-circuit), so ASan sees any overread.
            const bool results[] = {DecodeQueryFileRelayed(p, len, a),   DecodeQueryFile(p, len, b),
                                    DecodeQueryFileReply(p, len, c),     DecodeRequestBlocks(p, len, d),
                                    DecodeFindPeersReply(p, len, 0, e),  DecodeFindUrlsReply(p, len, f),
                                    DecodeFindFileByUrlReply(p, len, g), DecodeBitmap(p, len, h),
                                    DecodeSegmentHashes(p, len, i)};
            const bool any = std::find(std::begin(results), std::end(results), true) != std::end(results);
            // Only prefixes shorter than the minimum must be refused by every decoder; longer
            // prefixes may decode or not, as long as none reads past the end.
            if (len < PeerCommandMinLength(code)) {
                EXPECT_FALSE(any) << n;
            }
        }
    }
}

}  // namespace
}  // namespace sorrel
