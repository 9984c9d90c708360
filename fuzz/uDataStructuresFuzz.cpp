// The containers reopened over storage that a crash or another program may have damaged: a hash table
// over caller memory whose bucket array, block-list header and blocks come from the input, then a run
// of finds, inserts and deletes. Damage is refused with an exception, never acted on; a record written
// into the item an insert gave is found again by its key.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "FuzzCheck.h"
#include "common/uDataStructures.h"

using namespace sorrel;

namespace {

void putLE(std::vector<uint8_t>& memory, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        memory[at + size_t(i)] = uint8_t(value >> (8 * i));
}

// Mostly a plausible value, sometimes any 32 bits.
uint32_t field(FuzzedDataProvider& in, uint32_t low, uint32_t high) {
    return in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() : in.ConsumeIntegralInRange<uint32_t>(low, high);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint32_t buckets = in.ConsumeIntegralInRange<uint32_t>(1, 16);
    const uint32_t itemSize = in.ConsumeIntegralInRange<uint32_t>(1, 24);
    const uint32_t perBlock = in.ConsumeIntegralInRange<uint32_t>(1, 4);
    const uint32_t blocks = in.ConsumeIntegralInRange<uint32_t>(0, 16);
    const int64_t blockSize = 4 + int64_t{perBlock} * itemSize;
    const size_t bucketBytes = size_t(kIOHeaderSize) + buckets * 4;
    const size_t listsBytes =
        size_t(kIOHeaderSize) + size_t(blocks * blockSize) + in.ConsumeIntegralInRange<size_t>(0, 8);
    std::vector<uint8_t> memory(bucketBytes + listsBytes + 1, 0xFF);

    // Bucket array header and heads; a head is mostly a block's offset or "no block".
    putLE(memory, 0, field(in, buckets, buckets));
    putLE(memory, 4, field(in, 4, 4));
    auto blockOffset = [&](uint32_t k) {
        return k == 0 ? kNoBlock : uint32_t(kIOHeaderSize + (k - 1) * blockSize);
    };
    for (uint32_t b = 0; b < buckets; ++b)
        putLE(memory, size_t(kIOHeaderSize) + b * 4,
              in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>()
                               : blockOffset(in.ConsumeIntegralInRange<uint32_t>(0, blocks)));
    // Block-list header: used blocks, capacity, item size, items per block, items, next new block, free head.
    const size_t lists = bucketBytes;
    putLE(memory, lists + 0, field(in, 0, blocks));
    putLE(memory, lists + 4, field(in, 0, blocks * perBlock));
    putLE(memory, lists + 8, field(in, itemSize, itemSize));
    putLE(memory, lists + 12, field(in, perBlock, perBlock));
    putLE(memory, lists + 16, field(in, 0, blocks * perBlock));
    putLE(memory, lists + 20, field(in, blockOffset(1), blockOffset(blocks + 1)));
    putLE(memory, lists + 24,
          in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>()
                           : blockOffset(in.ConsumeIntegralInRange<uint32_t>(0, blocks)));
    const std::vector<uint8_t> blockBytes = in.ConsumeBytes<uint8_t>(size_t(blocks * blockSize));
    std::copy(blockBytes.begin(), blockBytes.end(),
              memory.begin() + ptrdiff_t(lists + size_t(kIOHeaderSize)));

    TIOHashTableParams params;
    params.Kind = ioCallerMemory;
    params.Create = false;
    params.BucketCount = buckets;
    params.ItemSize = itemSize;
    params.ItemsPerBlock = perBlock;
    params.Capacity = blocks * perBlock;
    params.KeyLength = in.ConsumeIntegralInRange<uint32_t>(1, itemSize);
    params.KeyOffset = in.ConsumeIntegralInRange<uint32_t>(0, itemSize - params.KeyLength);
    params.Memory = memory.data();
    params.MemorySize = int64_t(memory.size() - 1);
    const uint8_t guard = memory.back();

    std::unique_ptr<TIOHashTable> table;
    try {
        table = std::make_unique<TIOHashTable>(params);
    } catch (const std::exception&) {
        return 0;
    }
    std::vector<uint8_t> record(itemSize);
    while (in.remaining_bytes() > 0) {
        const uint8_t op = in.ConsumeIntegral<uint8_t>();
        const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(itemSize);
        std::fill(record.begin(), record.end(), 0);
        std::copy(bytes.begin(), bytes.end(), record.begin());
        try {
            switch (op % 4) {
                case 0: {
                    const int64_t item = table->Insert(record.data(), op & 4);
                    table->WriteRecord(item, record.data());
                    // An item whose key area reads as free is free by design; any other is found.
                    const uint8_t* key = record.data() + params.KeyOffset;
                    const size_t mark = std::min<size_t>(4, itemSize - params.KeyOffset);
                    if (std::any_of(key, key + mark, [](uint8_t c) { return c != 0xFF; })) {
                        const int64_t found = table->Find(record.data());
                        FUZZ_CHECK(found != -1);
                        std::vector<uint8_t> back(itemSize);
                        table->ReadRecord(found, back.data());
                        FUZZ_CHECK(std::memcmp(back.data() + params.KeyOffset, key, params.KeyLength) == 0);
                    }
                    break;
                }
                case 1:
                    table->Find(record.data());
                    break;
                case 2: {
                    // Delete through the list of the record's bucket.
                    const uint32_t bucket =
                        table->HashKey(record.data() + params.KeyOffset, params.KeyLength);
                    uint8_t head[4];
                    table->Buckets().ReadItem(int32_t(bucket), head);
                    int64_t first = int64_t(head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24);
                    if (first == kNoBlock) first = -1;
                    table->Lists().DeleteKey(first, record.data() + params.KeyOffset);
                    const uint32_t now = first < 0 ? kNoBlock : uint32_t(first);
                    const uint8_t back[4] = {uint8_t(now), uint8_t(now >> 8), uint8_t(now >> 16),
                                             uint8_t(now >> 24)};
                    table->Buckets().WriteItem(int32_t(bucket), back);
                    break;
                }
                default:
                    table->GetInfo();
                    break;
            }
        } catch (const std::exception&) {
            // Refused as damaged or full: what a caller sees too.
        }
        FUZZ_CHECK(memory.back() == guard);
    }
    return 0;
}
