// Fixed-capacity containers kept whole inside a storage handle, so the same structure lives in owned
// memory, in caller memory or in a file that keeps it across runs: an array of equal-sized elements,
// singly linked lists of blocks of equal-sized items, and a chained hash table made of both. Each
// keeps its bookkeeping in a 128 KiB header at offset 0; integers are little-endian and unused bytes
// read 0xFF. Reopened storage is checked before use: a damaged header is refused, never trusted.
// The containers take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/uIOHandler.h"

namespace sorrel {

class EIOBlockLinkedLists : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EIOHashTable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int64_t kIOHeaderSize = 131072;
// "No block" in links, list heads and the free list.
inline constexpr uint32_t kNoBlock = 0xFFFFFFFF;

// Header: element count at 0, element size at 4; element i at 131072 + i x element size.
class TIOArray {
public:
    // On a file, mapped or as a stream: made anew (and reset) when create is set or the file is
    // missing, else opened with count and size from its header.
    TIOArray(const std::string& fileName, bool mapped, bool create, int32_t count, int32_t elementSize);
    // In owned memory, reset; no storage when count is 0.
    TIOArray(int32_t elementSize, int32_t count);
    // On caller memory: as many elements as fit behind the header; reset when asked, else the header
    // must agree with the memory.
    TIOArray(void* memory, bool reset, int32_t elementSize, int64_t totalSize);
    virtual ~TIOArray() = default;

    // Fills the whole storage with 0xFF and writes count and element size.
    virtual void Reset();

    // One element; an index outside 0..count-1 raises EIOBaseHandle.
    void ReadItem(int32_t index, void* buffer);
    void WriteItem(int32_t index, const void* buffer);
    int64_t ItemPosition(int32_t index) const { return kIOHeaderSize + int64_t{index} * elementSize_; }

    int32_t ReadCount();
    void WriteCount(int32_t count);
    int32_t ReadItemSize();
    void WriteItemSize(int32_t size);
    int64_t StorageSize() const { return storage_ ? storage_->GetSize() : 0; }

    int32_t Count() const { return count_; }
    int32_t ElementSize() const { return elementSize_; }
    TIOKind Kind() const { return kind_; }
    TIOBase* Storage() const { return storage_.get(); }

private:
    void checkIndex(int32_t index) const;
    void adoptHeader();

    int32_t elementSize_ = 0;
    std::unique_ptr<TIOBase> storage_;
    std::string fileName_;
    int32_t count_ = 0;
    TIOKind kind_ = ioOwnMemory;
};

// Header: used blocks 0, capacity 4, item size 8, items per block 12, item count 16, next never-used
// block 20, free-list head 24. From 131072 on, blocks: a 4-byte link to the next block of the list
// (0xFFFFFFFF ends it) and the items. Blocks and items are addressed by their storage offsets.
class TIOBlockLinkedLists {
public:
    // Whether the item at an offset is free; without one, an item is free when the 32-bit value at
    // its key is 0xFFFFFFFF.
    using TFreeSlotCheck = std::function<bool(TIOBase& storage, int64_t item)>;

    // In owned memory, reset: storage for capacity x (items per block x item size + 4) bytes.
    TIOBlockLinkedLists(uint32_t itemSize, uint16_t itemsPerBlock, int32_t capacity);
    // On a file: made anew like owned memory when create is set or the file is missing, else opened
    // with capacity, item size and items per block from its header.
    TIOBlockLinkedLists(const std::string& fileName, bool mapped, uint16_t itemsPerBlock, bool create,
                        int32_t capacity, uint32_t itemSize);
    // On caller memory: as many blocks as fit; reset when asked, else the header must agree.
    TIOBlockLinkedLists(void* memory, uint16_t itemsPerBlock, bool reset, uint32_t itemSize,
                        int64_t totalSize);
    virtual ~TIOBlockLinkedLists() = default;

    // Takes a block from the free list, else the next never-used one, and fills it with 0xFF; raises
    // EIOBlockLinkedLists "块空间不足" when the block limit is reached.
    virtual int64_t AllocBlock();
    // The last free item of the list (item count + 1), or -1.
    virtual int64_t FindFreeSlot(int64_t listHead);
    virtual void FreeBlock(int64_t block);
    virtual void ClearItem(int64_t item);
    virtual bool KeyEquals(int64_t item, const void* key);
    virtual int64_t NextBlock(int64_t block);
    virtual bool IsFreeItem(int64_t item);
    virtual void Reset();
    // The first used item of the list whose key equals, or -1.
    virtual int64_t Find(int64_t listHead, const void* key);
    // A free item of the list, putting a new block in front when it has none.
    virtual int64_t AddItem(int64_t& listHead);
    // With one item per block only: a new block linked in behind the given one.
    virtual int64_t InsertNode(int64_t after);
    virtual bool DeleteKey(int64_t& listHead, const void* key);
    // The block that held the key (freed when it became empty), or -1.
    virtual int64_t DeleteKeyBlock(int64_t& listHead, const void* key);
    // With one item per block only: clears the node's item and frees its block, which the caller has
    // unlinked.
    virtual void DelNode(int64_t node);

    void WriteItem(int64_t item, const void* record);
    void ReadItem(int64_t item, void* record);

    void SetFreeSlotCheck(TFreeSlotCheck check) { freeSlotCheck_ = std::move(check); }
    // Where the key lies in an item and how long it is; it must lie inside the item.
    void SetKey(uint16_t length, uint16_t offset);

    int32_t ItemCount();
    int32_t UsedBlocks();
    int32_t BlockLimit() const { return blockLimit_; }
    int32_t Capacity() const { return capacity_; }
    uint32_t ItemSize() const { return itemSize_; }
    uint16_t ItemsPerBlock() const { return itemsPerBlock_; }
    uint16_t KeyLength() const { return keyLength_; }
    uint16_t KeyOffset() const { return keyOffset_; }
    TIOKind Kind() const { return kind_; }
    TIOBase* Storage() const { return storage_.get(); }

private:
    void setGeometry(uint32_t itemSize, uint16_t itemsPerBlock, int32_t capacity);
    void makeOwnedStorage();
    void adoptHeader();
    int64_t blockSize() const { return 4 + int64_t{itemsPerBlock_} * itemSize_; }
    int64_t firstItem(int64_t block) const { return block + 4; }
    bool blockIsEmpty(int64_t block);
    void checkBlock(int64_t block);
    void addToHeader(int64_t offset, int32_t delta);
    int64_t readLink(int64_t offset);
    void writeLink(int64_t offset, int64_t block);

    TIOKind kind_ = ioOwnMemory;
    std::unique_ptr<TIOBase> storage_;
    TFreeSlotCheck freeSlotCheck_;
    std::string fileName_;
    int32_t blockLimit_ = 0;
    int64_t blockDataSize_ = 0;
    int32_t capacity_ = 0;
    uint32_t itemSize_ = 0;
    uint16_t itemsPerBlock_ = 0;
    uint16_t keyLength_ = 0;
    uint16_t keyOffset_ = 0;
};

// Creation parameters of a hash table.
struct TIOHashTableParams {
    TIOKind Kind = ioOwnMemory;  // 0 mapped files, 1 caller memory, 2 own memory, 3 stream files
    bool Create = true;          // start empty even when the files exist
    uint32_t BucketCount = 0;
    uint32_t ItemSize = 0;
    uint32_t Capacity = 0;
    uint32_t ItemsPerBlock = 0;
    uint32_t KeyLength = 0;
    uint32_t KeyOffset = 0;
    std::string BucketFile;  // at most 255 characters
    std::string ListsFile;
    void* Memory = nullptr;
    int64_t MemorySize = 0;
};

struct TIOHashTableInfo {
    TIOHashTableParams Params;
    int32_t ItemCount = 0;
    int32_t UsedBlocks = 0;
    int32_t BlockLimit = 0;
    int64_t BucketStorageSize = 0;
};

// A chained hash table: an array of list heads (the buckets) and block lists holding the records.
class TIOHashTable {
public:
    // The owner's hash: key, key length, key offset -> bucket (taken modulo the bucket count).
    using THashFunction = std::function<uint32_t(const void* key, uint32_t length, uint32_t offset)>;

    explicit TIOHashTable(const TIOHashTableParams& params);
    virtual ~TIOHashTable() = default;

    // Sum of the key's little-endian 32-bit words, a 1-byte tail counting x 65536, modulo the bucket
    // count.
    virtual uint32_t HashKey(const void* key, uint32_t length);

    // The item holding a record with the record's key, or -1.
    int64_t Find(const void* record);
    // The item to write the record into: an existing one with an equal key unless duplicates are
    // allowed, else a new item of the record's bucket.
    int64_t Insert(const void* record, bool allowDuplicates);
    void WriteRecord(int64_t item, const void* record) { lists_->WriteItem(item, record); }
    void ReadRecord(int64_t item, void* record) { lists_->ReadItem(item, record); }

    TIOHashTableInfo GetInfo();
    void SetHashFunction(THashFunction hash) { hash_ = std::move(hash); }
    TIOBlockLinkedLists& Lists() { return *lists_; }
    TIOArray& Buckets() { return *buckets_; }

private:
    uint32_t bucketOf(const void* record);
    int64_t readHead(uint32_t bucket);
    void writeHead(uint32_t bucket, int64_t head);

    std::unique_ptr<TIOArray> buckets_;
    std::unique_ptr<TIOBlockLinkedLists> lists_;
    THashFunction hash_;
    TIOHashTableParams params_;
};

}  // namespace sorrel
