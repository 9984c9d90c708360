// The task index (.sdd) as it is found on disk, perhaps damaged. The input is decoded as it is and
// again cut or padded to the length its header's file size calls for, so the fuzzer gets past the
// length check. A decoded index has the layout's sizes, and writing it out and reading it back is
// stable after one round.
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "common/TaskIndexFile.h"

using namespace sorrel;

namespace {

void decode(const std::vector<uint8_t>& bytes) {
    TTaskIndex index;
    TFileLayout layout;
    if (!DecodeTaskIndex(bytes.data(), int64_t(bytes.size()), index, layout)) return;
    FUZZ_CHECK(layout.IndexLength() == int64_t(bytes.size()));
    FUZZ_CHECK(layout.Blocks > 0 && layout.Segments > 0 && layout.SegmentBlocks > 0);
    FUZZ_CHECK(int64_t(index.BlockBitmap.size()) == layout.BitmapBytes());
    FUZZ_CHECK(int64_t(index.SegmentHashes.size()) == layout.Segments);
    FUZZ_CHECK(layout.SegmentLength(layout.Segments - 1) > 0);
    int64_t total = 0;
    for (int32_t s = 0; s < layout.Segments; ++s)
        total += layout.SegmentLength(s);
    FUZZ_CHECK(total == layout.FileSize);
    TaskIndexFieldsFit(index.Header);

    const std::vector<uint8_t> once = EncodeTaskIndex(index, layout);
    FUZZ_CHECK(once.size() == bytes.size());
    TTaskIndex again;
    TFileLayout againLayout;
    FUZZ_CHECK(DecodeTaskIndex(once.data(), int64_t(once.size()), again, againLayout));
    FUZZ_CHECK(EncodeTaskIndex(again, againLayout) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    decode(bytes);
    // The file size is the header's first field.
    int64_t fileSize = 0;
    for (size_t i = 0; i < 8 && i < size; ++i)
        fileSize |= int64_t(uint64_t(data[i]) << (8 * i));
    TFileLayout layout;
    if (!TFileLayout::ForSize(fileSize, layout) || layout.IndexLength() > (1 << 20) ||
        layout.IndexLength() == int64_t(size))
        return 0;
    bytes.resize(size_t(layout.IndexLength()));
    decode(bytes);
    return 0;
}
