/*
 * Tests the storage containers. TIOArray keeps fixed-size items after a 131072-byte header.
 * TIOBlockLinkedLists chains fixed-size blocks, each a 4-byte link followed by its items, and
 * reuses freed blocks from a free list. TIOHashTable keeps an array of bucket heads whose lists
 * live in block linked lists. Storage may be own memory, mapped or stream files, or caller memory.
 * Reopening with create false takes sizes from the stored headers, and the tests check that
 * damaged headers and links are refused rather than trusted.
 */
#include "common/uDataStructures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "support/TestEnv.h"

namespace sorrel {
namespace {

// Returns what() of the first E that action throws, or "<no error>"; any other exception type
// passes through and fails the test. This lets tests compare exact messages.
template <typename E>
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

// The four bytes of v, low byte first, used to patch header fields and to build hash keys.
std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

TEST(IOArray, OwnMemoryLayoutAndIndexChecks) {
    TIOArray array(8, 3);
    EXPECT_EQ(array.Count(), 3);
    // The 131072-byte header is followed by 3 items of 8 bytes, giving 131072 + 24.
    EXPECT_EQ(array.StorageSize(), 131072 + 24);
    EXPECT_EQ(array.ReadCount(), 3);
    EXPECT_EQ(array.ReadItemSize(), 8);
    EXPECT_EQ(array.Storage()->ReadDWord(8), 0xFFFFFFFFu) << "unused header bytes read 0xFF";

    const uint64_t value = 0x0102030405060708;
    array.WriteItem(2, &value);
    // Item 2 sits at 131072 + 2 * 8, and the low byte 0x08 coming first shows the value is stored
    // little-endian.
    EXPECT_EQ(array.ItemPosition(2), 131072 + 16);
    EXPECT_EQ(array.Storage()->ReadByte(131072 + 16), 0x08);
    uint64_t back = 0;
    array.ReadItem(2, &back);
    EXPECT_EQ(back, value);
    // Negative indexes, the index equal to Count, and INT32_MAX are all refused by throwing.
    for (int32_t index : {-1, 3, INT32_MAX})
        EXPECT_THROW(array.ReadItem(index, &back), EIOBaseHandle) << index;

    // With no items there is no storage at all, so any read throws. An element size of 0 is
    // refused when the array is built.
    TIOArray none(4, 0);
    EXPECT_EQ(none.StorageSize(), 0);
    EXPECT_THROW(none.ReadItem(0, &back), EIOBaseHandle);
    EXPECT_THROW(TIOArray(0, 3), EIOBaseHandle);
}

// The parameter is true for a memory-mapped file and false for a stream file, and each test gets
// its own temporary folder.
class FileContainers : public ::testing::TestWithParam<bool> {  // mapped, or as a stream
protected:
    test::TempFolder dir;
};

// The inner scopes close each file before it is opened again. Reopening with 0, 0 takes the count
// and element size from the file's header.
TEST_P(FileContainers, ArrayReopensWithItsContents) {
    const std::string file = dir / "array.dat";
    const bool mapped = GetParam();
    {
        TIOArray array(file, mapped, true, 10, 4);
        const uint32_t v = 77;
        array.WriteItem(9, &v);
    }
    {
        TIOArray reopened(file, mapped, false, 0, 0);
        EXPECT_EQ(reopened.Count(), 10);
        EXPECT_EQ(reopened.ElementSize(), 4);
        uint32_t v = 0;
        reopened.ReadItem(9, &v);
        EXPECT_EQ(v, 77u);
    }
    TIOArray recreated(file, mapped, true, 10, 4);
    uint32_t v = 0;
    recreated.ReadItem(9, &v);
    EXPECT_EQ(v, 0xFFFFFFFFu) << "create starts empty";
}

TEST_P(FileContainers, DamagedArrayHeadersAreRefused) {
    const bool mapped = GetParam();
    struct Case {
        const char* what;
        int32_t count, size;
        int64_t fileSize;
    };
    // The header holds the count at offset 0 and the element size at offset 4. 131072 + 40 bytes
    // holds exactly 10 items of 4, so 11 does not fit. 0x40000000 squared overflows 32-bit
    // arithmetic. 1000 bytes is shorter than the header.
    const Case cases[] = {
        {"element size 0", 10, 0, 131072 + 40},
        {"negative count", -1, 4, 131072 + 40},
        {"count beyond the storage", 11, 4, 131072 + 40},
        {"overflowing product", 0x40000000, 0x40000000, 131072 + 40},
        {"shorter than the header", 0, 4, 1000},
    };
    for (const auto& c : cases) {
        const std::string file = dir / "damaged.dat";
        {
            TIOStreamFile raw(file, true, c.fileSize);
            raw.WriteInteger(0, c.count);
            raw.WriteInteger(4, c.size);
        }
        EXPECT_THROW(TIOArray(file, mapped, false, 0, 0), EIOBaseHandle) << c.what;
    }
}

// Thirty 12-byte records are inserted, each keyed by its first 4 bytes.
TEST_P(FileContainers, HashTableReopensWithItsRecords) {
    const bool mapped = GetParam();
    TIOHashTableParams params;
    params.Kind = mapped ? ioMappedFile : ioStreamFile;
    params.BucketCount = 7;
    params.ItemSize = 12;
    params.Capacity = 40;
    params.ItemsPerBlock = 4;
    params.KeyLength = 4;
    params.BucketFile = dir / "buckets.dat";
    params.ListsFile = dir / "lists.dat";
    {
        TIOHashTable table(params);
        for (uint32_t key = 1; key <= 30; ++key) {
            uint32_t record[3] = {key, key * 10, key * 100};
            table.WriteRecord(table.Insert(record, false), record);
        }
        EXPECT_EQ(table.GetInfo().ItemCount, 30);
    }
    // BucketCount, ItemSize, Capacity and ItemsPerBlock are left unset, since the reopened table
    // must read them from the files.
    TIOHashTableParams reopen;  // the sizes come from the files; the key is the caller's
    reopen.Kind = params.Kind;
    reopen.Create = false;
    reopen.KeyLength = 4;
    reopen.BucketFile = params.BucketFile;
    reopen.ListsFile = params.ListsFile;
    TIOHashTable table(reopen);
    const TIOHashTableInfo info = table.GetInfo();
    EXPECT_EQ(info.ItemCount, 30);
    // BlockLimit is capacity 40 / 4 items per block = 10, and the bucket storage is 131072 + 7
    // buckets * 4 bytes.
    EXPECT_EQ(info.BlockLimit, 10);
    EXPECT_EQ(info.BucketStorageSize, 131072 + 28);
    for (uint32_t key = 1; key <= 30; ++key) {
        uint32_t record[3] = {key, 0, 0};
        const int64_t item = table.Find(record);
        ASSERT_NE(item, -1) << key;
        table.ReadRecord(item, record);
        EXPECT_EQ(record[2], key * 100);
    }
    uint32_t absent[3] = {31, 0, 0};
    EXPECT_EQ(table.Find(absent), -1);
}

// Runs every FileContainers test twice, with the suffix Mapped or Stream.
INSTANTIATE_TEST_SUITE_P(Storage, FileContainers, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Mapped" : "Stream"; });

TEST(IOBlockLinkedLists, ListsShareBlocksAndReuseFreedOnes) {
    // Item size 4, 2 items per block, capacity 6. The first returned item is 4 bytes past the
    // start of its block, so first - 4 is that block.
    TIOBlockLinkedLists lists(4, 2, 6);  // three blocks of two items
    EXPECT_EQ(lists.BlockLimit(), 3);
    int64_t a = -1, b = -1;
    auto add = [&](int64_t& head, uint32_t key) {
        const int64_t item = lists.AddItem(head);
        lists.WriteItem(item, &key);
        return item;
    };
    const int64_t first = add(a, 1);
    add(a, 2);  // same block
    EXPECT_EQ(lists.UsedBlocks(), 1);
    // A new block is linked in front of the list head, so NextBlock(a) leads back to the first
    // block.
    add(a, 3);  // a second block in front
    EXPECT_EQ(lists.UsedBlocks(), 2);
    EXPECT_EQ(lists.NextBlock(a), first - 4);
    add(b, 4);
    EXPECT_EQ(lists.ItemCount(), 4);
    // Lists a and b already use all 3 blocks. Key 5 fits in b's block, but key 6 needs a fourth
    // block, which is refused with this exact message.
    EXPECT_EQ(errorOf<EIOBlockLinkedLists>([&] {
                  add(b, 5);
                  add(b, 6);
              }),
              "块空间不足");

    uint32_t key = 3;
    EXPECT_NE(lists.Find(a, &key), -1);
    const int64_t front = a;
    // Key 3 was alone in the front block. Deleting it empties that block, unlinks it, moves a to
    // the next block, and returns the freed block's offset.
    EXPECT_EQ(lists.DeleteKeyBlock(a, &key), front);  // its block emptied and left the list
    EXPECT_EQ(a, first - 4);
    EXPECT_EQ(lists.Find(a, &key), -1);
    EXPECT_FALSE(lists.DeleteKey(a, &key));
    EXPECT_EQ(lists.UsedBlocks(), 2);
    int64_t c = -1;
    EXPECT_EQ(add(c, 9) - 4, front) << "a freed block is taken before a new one";

    // Removing key 1 keeps its block in use because key 2 remains. That leaves a, b and c each
    // holding one block.
    key = 1;
    EXPECT_TRUE(lists.DeleteKey(a, &key));
    EXPECT_EQ(lists.UsedBlocks(), 3) << "the block still holds key 2";
    key = 2;
    EXPECT_NE(lists.Find(a, &key), -1);

    // When a block holds more than one item, single-node insertion and deletion are refused with
    // these exact messages.
    EXPECT_EQ(errorOf<EIOBlockLinkedLists>([&] { lists.InsertNode(a); }),
              "块链表不能使用链表的InsertNode功能!");
    EXPECT_EQ(errorOf<EIOBlockLinkedLists>([&] { lists.DelNode(a); }),
              "块链表不能调用单独删除节点的 DelNode(ANodeOffSet: DWORD)方法");
}

TEST(IOBlockLinkedLists, SingleItemNodesInsertAndDelete) {
    // With one item per block, InsertNode links a new node after head, and Find searches across
    // both nodes. The node's item is 4 bytes past its start.
    TIOBlockLinkedLists lists(4, 1, 3);
    int64_t head = -1;
    const int64_t item = lists.AddItem(head);
    const uint32_t one = 1, two = 2;
    lists.WriteItem(item, &one);
    const int64_t node = lists.InsertNode(head);
    lists.WriteItem(node + 4, &two);
    EXPECT_EQ(lists.NextBlock(head), node);
    EXPECT_EQ(lists.Find(head, &two), node + 4);
    // The caller unlinks the node, then deletes it.
    lists.Storage()->WriteDWord(head, kNoBlock);
    lists.DelNode(node);
    EXPECT_EQ(lists.UsedBlocks(), 1);
    EXPECT_EQ(lists.ItemCount(), 1);
    // The freed node is the first block AllocBlock hands out again.
    EXPECT_EQ(lists.AllocBlock(), node);
}

// Headers and links from storage are believed only when they fit: no division by zero, no read outside
// the storage and no endless walk.
TEST(IOBlockLinkedLists, DamagedStorageIsRefused) {
    // The header is followed by 4 blocks of 8 bytes, a 4-byte link plus one 4-byte item. Each case
    // names the header field at its offset.
    const int64_t size = 131072 + 4 * 8;  // capacity 4, item size 4, one item per block
    struct Case {
        const char* what;
        int64_t offset;
        uint32_t value;
    };
    const Case cases[] = {
        {"items per block 0", 12, 0},
        {"item size 0", 8, 0},
        {"capacity beyond the storage", 4, 5},
        {"used blocks beyond the limit", 0, 5},
        {"more items than blocks hold", 16, 1},
        {"next new block misaligned", 20, 131072 + 3},
        {"next new block beyond the storage", 20, 131072 + 5 * 8},
        {"free list outside the blocks", 24, 16},
    };
    // Each case formats a valid header in fresh caller memory, overwrites one 32-bit field, and
    // expects reopening with create false to throw. "beyond" points past the last block start, and
    // "misaligned" is off an 8-byte block boundary.
    for (const auto& c : cases) {
        std::vector<uint8_t> memory(size);
        TIOBlockLinkedLists(memory.data(), 1, true, 4, size);
        std::memcpy(memory.data() + c.offset, le32(c.value).data(), 4);
        EXPECT_THROW(TIOBlockLinkedLists(memory.data(), 1, false, 4, size), EIOBlockLinkedLists) << c.what;
    }

    std::vector<uint8_t> memory(size);
    TIOBlockLinkedLists lists(memory.data(), 1, true, 4, size);
    int64_t head = -1;
    const uint32_t key = 5;
    lists.WriteItem(lists.AddItem(head), &key);
    // A block linked to itself would make a search for an absent key walk forever, so Find must
    // throw instead. So must a link pointing into the middle of a block.
    lists.Storage()->WriteDWord(head, static_cast<uint32_t>(head));  // a block linked to itself
    const uint32_t other = 6;
    EXPECT_THROW(lists.Find(head, &other), EIOBlockLinkedLists);
    lists.Storage()->WriteDWord(head, 131072 + 2);  // a link into the middle of a block
    EXPECT_THROW(lists.Find(head, &other), EIOBlockLinkedLists);
}

TEST(IOHashTable, CreationParametersAreChecked) {
    // A valid own-memory setup, from which each case changes one field. KeyLength 5 fails because
    // it is longer than ItemSize 4. File kinds need file names, and caller memory needs a pointer
    // and a size.
    auto valid = [] {
        TIOHashTableParams p;
        p.BucketCount = 10;
        p.ItemSize = 4;
        p.Capacity = 10;
        p.ItemsPerBlock = 1;
        p.KeyLength = 4;
        return p;
    };
    struct Case {
        std::function<void(TIOHashTableParams&)> change;
        std::string error;
    };
    const Case cases[] = {
        {[](auto& p) { p.BucketCount = 0; }, "创建参数有误！"},
        {[](auto& p) { p.ItemsPerBlock = 0; }, "创建参数有误！"},
        {[](auto& p) { p.KeyLength = 0; }, "创建参数有误！"},
        {[](auto& p) { p.KeyLength = 5; }, "创建参数有误！"},
        {[](auto& p) { p.Kind = ioMappedFile; }, "内存映射文件方式，文件名不能为空"},
        {[](auto& p) { p.Kind = ioStreamFile; }, "流文件方式，文件名不能为空"},
        {[](auto& p) { p.Kind = ioCallerMemory; }, "外内存方式，内存指针及大小参数不对。"},
        {[](auto& p) { p.Kind = ioMemoryStream; }, "Storage kind 4 is not provided"},
        {[](auto& p) {
             p.Create = false;
             p.BucketCount = 0;
         },
         "创建参数有误！"},  // own memory always starts empty, so it needs its figures
    };
    for (const auto& c : cases) {
        TIOHashTableParams p = valid();
        c.change(p);
        EXPECT_EQ(errorOf<EIOHashTable>([&] { TIOHashTable table(p); }), c.error);
    }
}

// HashKey sums the key as little-endian 32-bit words and reduces the sum modulo the bucket count.
// A trailing pair of bytes is added as a 16-bit word and a single trailing byte is shifted up 16
// bits. So 13 % 10 = 3 and 1 + 2 = 3 land in bucket 3.
TEST(IOHashTable, KeysHashBySummingWords) {
    TIOHashTableParams p;
    p.BucketCount = 10;
    p.ItemSize = 8;
    p.Capacity = 10;
    p.ItemsPerBlock = 1;
    p.KeyLength = 4;
    TIOHashTable table(p);
    struct Case {
        std::vector<uint8_t> key;
        uint32_t bucket;
    };
    const Case cases[] = {
        {le32(3), 3},
        {le32(13), 3},
        {{1, 0, 0, 0, 2, 0, 0, 0}, 3},
        {{7}, 7 * 65536 % 10},
        {{1, 2}, 0x0201 % 10},
        {{1, 0, 0, 0, 9}, (1 + 9 * 65536) % 10},
        {{}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table.HashKey(c.key.data(), static_cast<uint32_t>(c.key.size())), c.bucket);

    // Keys 3 and 13 share bucket 3, so both must still be found through the same list.
    for (uint32_t key : {3u, 13u}) {
        uint32_t record[2] = {key, key + 100};
        table.WriteRecord(table.Insert(record, false), record);
    }
    for (uint32_t key : {3u, 13u}) {
        uint32_t record[2] = {key, 0};
        const int64_t item = table.Find(record);
        ASSERT_NE(item, -1);
        table.ReadRecord(item, record);
        EXPECT_EQ(record[1], key + 100);
    }
    uint32_t again[2] = {13, 0};
    // Inserting an existing key without allowing duplicates returns the existing item, while
    // allowing them creates a second one.
    EXPECT_EQ(table.Insert(again, false), table.Find(again)) << "no duplicate unless allowed";
    EXPECT_NE(table.Insert(again, true), table.Find(again));

    // The installed function returns 12 for every key, and the table reduces it modulo BucketCount
    // 10 to bucket 2, whose stored head is then searched.
    table.SetHashFunction([](const void*, uint32_t, uint32_t) { return 12u; });
    uint32_t record[2] = {99, 1};
    table.WriteRecord(table.Insert(record, false), record);
    uint32_t head = 0;
    table.Buckets().ReadItem(2, &head);  // the owner's 12, modulo 10
    EXPECT_NE(table.Lists().Find(head, record), -1);
}

TEST(IOHashTable, DamagedFilesAreRefused) {
    test::TempFolder dir;
    TIOHashTableParams p;
    p.Kind = ioStreamFile;
    p.BucketCount = 4;
    p.ItemSize = 4;
    p.Capacity = 4;
    p.ItemsPerBlock = 1;
    p.KeyLength = 4;
    p.BucketFile = dir / "b";
    p.ListsFile = dir / "l";
    { TIOHashTable table(p); }
    p.Create = false;
    {
        TIOStreamFile buckets(p.BucketFile, false, 0);
        // The count at offset 0 of the bucket file is overwritten; the valid files are then
        // recreated before the next damage.
        buckets.WriteInteger(0, 0);  // no buckets: a hash would divide by zero
    }
    EXPECT_THROW(TIOHashTable table(p), EIOHashTable);
    p.Create = true;
    { TIOHashTable table(p); }
    p.Create = false;
    {
        TIOStreamFile lists(p.ListsFile, false, 0);
        lists.WriteInteger(12, 0);  // no items per block
    }
    // An items-per-block value of 0 at offset 12 in the lists file is refused by the list layer
    // with its own exception type.
    EXPECT_THROW(TIOHashTable table(p), EIOBlockLinkedLists);
}

TEST(IOHashTable, CallerMemoryHoldsBucketsAndListsAndReopens) {
    // Two 131072-byte headers plus 4096 bytes are shared between the buckets and the lists.
    std::vector<uint8_t> memory(2 * 131072 + 4096);
    TIOHashTableParams p;
    p.Kind = ioCallerMemory;
    p.BucketCount = 16;
    p.ItemSize = 8;
    // With caller memory, BlockLimit comes from the memory size instead of Capacity, which is why
    // it exceeds 100 here.
    p.Capacity = 1;  // the memory decides how many records fit
    p.ItemsPerBlock = 2;
    p.KeyLength = 4;
    p.Memory = memory.data();
    p.MemorySize = static_cast<int64_t>(memory.size());
    {
        TIOHashTable table(p);
        EXPECT_GT(table.GetInfo().BlockLimit, 100);
        for (uint32_t key = 0; key < 50; ++key) {
            uint32_t record[2] = {key, ~key};
            table.WriteRecord(table.Insert(record, false), record);
        }
    }
    // Reopening the same memory with create false must find the record count and the records left
    // by the first table.
    p.Create = false;
    TIOHashTable table(p);
    EXPECT_EQ(table.GetInfo().ItemCount, 50);
    uint32_t record[2] = {42, 0};
    ASSERT_NE(table.Find(record), -1);
    table.ReadRecord(table.Find(record), record);
    EXPECT_EQ(record[1], ~42u);
}

}  // namespace
}  // namespace sorrel
