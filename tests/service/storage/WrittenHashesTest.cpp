#include "service/storage/WrittenHashes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace sorrel {
namespace {

struct TWrite {
    int64_t position;
    int64_t length;
    uint8_t salt;         // bytes differ by salt, so a hash of the wrong bytes shows
    bool direct = false;  // written past the cache (Overwritten)
    bool copied = false;  // a copy in a buffer of the cache's own (a peer's block), not a shared slice
};

uint8_t byteAt(int64_t i, uint8_t salt) {
    return uint8_t((i * 7 + (i >> 9) + salt) & 0xFF);
}

// The runs as the write cache reports them, each a slice of a shared buffer; the file's bytes kept
// beside, so the expected hash is of what lies in the file.
class TWrittenFile {
public:
    explicit TWrittenFile(int64_t size) : bytes_(size_t(size), 0) { TFileLayout::ForSize(size, layout_); }
    void Apply(TWrittenHashes& hashes, const TWrite& w) {
        TReceiveBuffer buffer(new uint8_t[size_t(w.length)]);
        for (int64_t i = 0; i < w.length; ++i)
            buffer[size_t(i)] = bytes_[size_t(w.position + i)] = byteAt(w.position + i, w.salt);
        if (w.direct) {
            hashes.Overwritten(w.position, w.length);
            return;
        }
        if (w.copied) {
            TDataNode node = TWriteCache::MakeNode(buffer.get(), w.length);
            node.Position = w.position;
            buffer.reset();  // the cache reuses such buffers once written
            hashes.Written(w.position, &node, 1);
            return;
        }
        // Two nodes, so a run of several pieces is hashed in their order.
        const int64_t half = w.length / 2;
        TDataNode nodes[2] = {TWriteCache::ShareNode(buffer, buffer.get(), half),
                              TWriteCache::ShareNode(buffer, buffer.get() + half, w.length - half)};
        nodes[0].Position = w.position;
        nodes[1].Position = w.position + half;
        hashes.Written(w.position, nodes, 2);
    }
    // The segment's hash as the check makes it: the hashed part, then the file from End on.
    TSHA1Digest Check(TWrittenHashes& hashes, int32_t segment, int64_t& end) const {
        TSHA1Context context;
        hashes.Take(segment, context, end);
        const int64_t last = layout_.SegmentOffset(segment) + layout_.SegmentLength(segment);
        context.Update(bytes_.data() + end, size_t(last - end));
        return context.Final();
    }
    TSHA1Digest Truth(int32_t segment) const {
        TSHA1Digest digest{};
        SHA1Buffer(bytes_.data() + layout_.SegmentOffset(segment), size_t(layout_.SegmentLength(segment)),
                   digest);
        return digest;
    }
    const TFileLayout& Layout() const { return layout_; }

private:
    std::vector<uint8_t> bytes_;
    TFileLayout layout_;
};

// Whatever the order of the writes, the check's hash is the hash of the file's bytes; End says how much
// of each segment came from the writes as they were made.
TEST(WrittenHashes, TheCheckAlwaysHashesWhatTheFileHolds) {
    constexpr int64_t K = 1024;
    struct Case {
        const char* name;
        std::vector<TWrite> writes;
        std::vector<int64_t> ends;  // per segment of a 600 KiB file (256 KiB segments)
    };
    const Case cases[] = {
        {"in order", {{0, 64 * K, 1}, {64 * K, 192 * K, 1}}, {256 * K, 256 * K, 512 * K}},
        {"a gap leaves the rest to the disk",
         {{0, 64 * K, 1}, {128 * K, 64 * K, 1}},
         {64 * K, 256 * K, 512 * K}},
        {"the gap filled later goes on",
         {{0, 64 * K, 1}, {128 * K, 64 * K, 1}, {64 * K, 64 * K, 1}},
         {128 * K, 256 * K, 512 * K}},
        {"over hashed bytes starts over",
         {{0, 128 * K, 1}, {64 * K, 32 * K, 2}, {96 * K, 32 * K, 1}},
         {0, 256 * K, 512 * K}},
        {"again from the first byte", {{0, 64 * K, 1}, {0, 64 * K, 3}}, {64 * K, 256 * K, 512 * K}},
        {"across a segment's end", {{0, 200 * K, 1}, {200 * K, 100 * K, 4}}, {256 * K, 300 * K, 512 * K}},
        {"a write past the cache",
         {{0, 100 * K, 1}, {50 * K, 10 * K, 5, true}, {100 * K, 10 * K, 1}},
         {0, 256 * K, 512 * K}},
        {"the short last segment whole", {{512 * K, 88 * K, 6}}, {0, 256 * K, 600 * K}},
        {"peers' blocks alone and after waiting slices",
         {{0, K, 7, false, true}, {K, K, 7, false, true}, {256 * K, 64 * K, 8}, {320 * K, K, 9, false, true}},
         {2 * K, 321 * K, 512 * K}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TJobPool pool(2);
        TWrittenHashes hashes(&pool);
        TWrittenFile file(600 * K);
        hashes.SetLayout(file.Layout());
        for (const TWrite& w : c.writes)
            file.Apply(hashes, w);
        for (int32_t s = 0; s < file.Layout().Segments; ++s) {
            int64_t end = 0;
            EXPECT_EQ(file.Check(hashes, s, end), file.Truth(s)) << s;
            EXPECT_EQ(end, c.ends[size_t(s)]) << s;
        }
        // A segment forgotten (reset) starts over at its first byte.
        hashes.Forget(0);
        int64_t end = -1;
        EXPECT_EQ(file.Check(hashes, 0, end), file.Truth(0));
        EXPECT_EQ(end, 0);
    }
}

}  // namespace
}  // namespace sorrel
