/*
 * Implements three fixed-capacity containers over a TIOBase storage handle: a header-prefixed
 * array, a set of block-chained lists sharing one free list, and a chained hash table built from
 * one array of list heads and one block-list store. Each constructor either writes a fresh header
 * through Reset or adopts an existing header after checking every figure against the storage size,
 * so later offset arithmetic can rely on it. The block lists keep their running counts in the
 * storage header itself, and every walk checks each link with checkBlock and stops after as many
 * steps as the block limit. The hash table hashes a record's key to a bucket, reads that bucket's
 * head offset from the array, lets the lists find or add an item, and writes the possibly changed
 * head back.
 */
#include "common/uDataStructures.h"

#include <cstring>
#include <filesystem>

namespace sorrel {
namespace {

// Offsets of the block-list header fields.
constexpr int64_t kUsedBlocks = 0, kCapacity = 4, kItemSize = 8, kItemsPerBlock = 12, kItemCount = 16,
                  kNextNewBlock = 20, kFreeHead = 24;
// Block and item offsets are stored in 32 bits.
constexpr int64_t kMaxStorage = 0xFFFFFFFF;

// Creating passes the full byte size to the storage; opening an existing file passes 0.
std::unique_ptr<TIOBase> fileStorage(const std::string& fileName, bool mapped, bool create, int64_t size) {
    if (mapped) return std::make_unique<TMemoryFile>(fileName, create ? size : 0);
    return std::make_unique<TIOStreamFile>(fileName, create, create ? size : 0);
}

// The error_code overload of exists returns false instead of throwing, so a file that cannot be
// examined is treated as missing and gets created anew.
bool fileMissing(const std::string& fileName) {
    std::error_code error;
    return !std::filesystem::exists(fileName, error);
}

// Builds the message for a refused header; callers pass -1 for both figures when the storage is
// too small to read any header at all.
std::string damaged(const char* what, int64_t a, int64_t b, int64_t size) {
    return std::string("Damaged ") + what + " header (" + std::to_string(a) + ", " + std::to_string(b) +
           ") for a storage of " + std::to_string(size) + " bytes";
}

}  // namespace

// TIOArray -------------------------------------------------------------------------------------------

TIOArray::TIOArray(const std::string& fileName, bool mapped, bool create, int32_t count, int32_t elementSize)
    : fileName_(fileName), kind_(mapped ? ioMappedFile : ioStreamFile) {
    // Count and element size are checked only on creation; on reopening they come from the file
    // header and the arguments are ignored.
    if (create || fileMissing(fileName)) {
        if (count <= 0 || elementSize <= 0)
            throw EIOBaseHandle("Bad array parameters: count " + std::to_string(count) + ", element size " +
                                std::to_string(elementSize));
        elementSize_ = elementSize;
        count_ = count;
        // The product is widened to 64 bits first: 100000 elements of 40000 bytes make 4e9 bytes,
        // which would overflow int32_t.
        storage_ = fileStorage(fileName, mapped, true, kIOHeaderSize + int64_t{count} * elementSize);
        // Reset writes the 0xFF fill and the header, so a new file always starts with every
        // element unused.
        Reset();
    } else {
        storage_ = fileStorage(fileName, mapped, false, 0);
        adoptHeader();
    }
}

TIOArray::TIOArray(int32_t elementSize, int32_t count)
    : elementSize_(elementSize), count_(count), kind_(ioOwnMemory) {
    // Unlike the file constructor, a count of 0 is accepted here and leaves the array without
    // storage.
    if (count < 0 || elementSize <= 0)
        throw EIOBaseHandle("Bad array parameters: count " + std::to_string(count) + ", element size " +
                            std::to_string(elementSize));
    // With no storage, ReadCount and ReadItemSize return 0, Reset does nothing and checkIndex
    // refuses every index.
    if (count == 0) return;
    storage_ = std::make_unique<TMemoryStore>(kIOHeaderSize + int64_t{count} * elementSize);
    Reset();
}

TIOArray::TIOArray(void* memory, bool reset, int32_t elementSize, int64_t totalSize)
    : elementSize_(elementSize), kind_(ioCallerMemory) {
    if (memory == nullptr || elementSize <= 0 || totalSize < kIOHeaderSize)
        throw EIOBaseHandle("Bad caller memory for an array");
    storage_ = std::make_unique<TMemoryHandle>(memory, totalSize);
    // Integer division drops a partial element: 131072 + 100 bytes of 4-byte elements give 25
    // elements.
    const int64_t fit = (totalSize - kIOHeaderSize) / elementSize;
    count_ = static_cast<int32_t>(std::min<int64_t>(fit, INT32_MAX));
    // Without reset, adoptHeader replaces both the computed count and the given element size with
    // the figures stored in the memory.
    if (reset)
        Reset();
    else
        adoptHeader();
}

void TIOArray::adoptHeader() {
    const int64_t size = storage_->GetSize();
    if (size < kIOHeaderSize) throw EIOBaseHandle(damaged("array", -1, -1, size));
    const int32_t count = storage_->ReadInteger(0);
    const int32_t elementSize = storage_->ReadInteger(4);
    // The stored count and size must describe elements that fit behind the header; otherwise the
    // header is refused before any index arithmetic uses it.
    if (count < 0 || elementSize <= 0 || int64_t{count} * elementSize > size - kIOHeaderSize)
        throw EIOBaseHandle(damaged("array", count, elementSize, size));
    count_ = count;
    elementSize_ = elementSize;
}

void TIOArray::Reset() {
    if (!storage_) return;
    // Every element reads as 0xFF bytes after a reset, which the hash table reads as the empty
    // list head 0xFFFFFFFF.
    storage_->Fill(0, storage_->GetSize(), 0xFF);
    storage_->WriteInteger(0, count_);
    storage_->WriteInteger(4, elementSize_);
}

void TIOArray::checkIndex(int32_t index) const {
    // The bound is count_, fixed at construction or adoption, not the header value that WriteCount
    // can change.
    if (!storage_ || index < 0 || index >= count_)
        throw EIOBaseHandle("Array index " + std::to_string(index) + " outside 0.." +
                            std::to_string(count_ - 1));
}

void TIOArray::ReadItem(int32_t index, void* buffer) {
    checkIndex(index);
    storage_->CheckedRead(ItemPosition(index), buffer, elementSize_);
}

void TIOArray::WriteItem(int32_t index, const void* buffer) {
    checkIndex(index);
    storage_->CheckedWrite(ItemPosition(index), buffer, elementSize_);
}

// Reads the stored header directly, so after WriteCount it may differ from Count(), which keeps
// the figure used for index checks.
int32_t TIOArray::ReadCount() {
    return storage_ ? storage_->ReadInteger(0) : 0;
}

void TIOArray::WriteCount(int32_t count) {
    if (storage_) storage_->WriteInteger(0, count);
}

int32_t TIOArray::ReadItemSize() {
    return storage_ ? storage_->ReadInteger(4) : 0;
}

void TIOArray::WriteItemSize(int32_t size) {
    if (storage_) storage_->WriteInteger(4, size);
}

// TIOBlockLinkedLists --------------------------------------------------------------------------------

TIOBlockLinkedLists::TIOBlockLinkedLists(uint32_t itemSize, uint16_t itemsPerBlock, int32_t capacity)
    : kind_(ioOwnMemory) {
    // setGeometry must run first: makeOwnedStorage sizes the storage from capacity_ and
    // blockSize(), and Reset writes those figures into the header.
    setGeometry(itemSize, itemsPerBlock, capacity);
    makeOwnedStorage();
    Reset();
}

TIOBlockLinkedLists::TIOBlockLinkedLists(const std::string& fileName, bool mapped, uint16_t itemsPerBlock,
                                         bool create, int32_t capacity, uint32_t itemSize)
    : kind_(mapped ? ioMappedFile : ioStreamFile), fileName_(fileName) {
    // A missing file is created with the given geometry even when create is false, so the
    // parameters must be valid in that case too.
    if (create || fileMissing(fileName)) {
        setGeometry(itemSize, itemsPerBlock, capacity);
        // The storage reserves capacity_ whole blocks, while only blockLimit_ of them are ever
        // handed out by AllocBlock.
        storage_ = fileStorage(fileName, mapped, true, kIOHeaderSize + int64_t{capacity_} * blockSize());
        Reset();
    } else {
        storage_ = fileStorage(fileName, mapped, false, 0);
        adoptHeader();
    }
}

TIOBlockLinkedLists::TIOBlockLinkedLists(void* memory, uint16_t itemsPerBlock, bool reset, uint32_t itemSize,
                                         int64_t totalSize)
    : kind_(ioCallerMemory) {
    if (memory == nullptr || totalSize < kIOHeaderSize)
        throw EIOBlockLinkedLists("Bad caller memory for block lists");
    storage_ = std::make_unique<TMemoryHandle>(memory, totalSize);
    // Reopening ignores itemSize and itemsPerBlock; the geometry comes from the stored header.
    if (!reset) {
        adoptHeader();
        return;
    }
    if (itemSize == 0 || itemsPerBlock == 0) throw EIOBlockLinkedLists("Bad block-list parameters");
    // Storage beyond 4 GiB is not used, because offsets are stored in 32 bits. Example: 131072 +
    // 1000 bytes with 4 items of 8 bytes per 36-byte block give 27 blocks, so a capacity of 108
    // items.
    const int64_t blocks =
        (std::min(totalSize, kMaxStorage) - kIOHeaderSize) / (4 + int64_t{itemsPerBlock} * itemSize);
    setGeometry(itemSize, itemsPerBlock,
                static_cast<int32_t>(std::min<int64_t>(blocks * itemsPerBlock, INT32_MAX)));
    Reset();
}

void TIOBlockLinkedLists::setGeometry(uint32_t itemSize, uint16_t itemsPerBlock, int32_t capacity) {
    if (itemSize == 0 || itemsPerBlock == 0 || capacity < 0)
        throw EIOBlockLinkedLists("Bad block-list parameters: item size " + std::to_string(itemSize) +
                                  ", items per block " + std::to_string(itemsPerBlock) + ", capacity " +
                                  std::to_string(capacity));
    itemSize_ = itemSize;
    itemsPerBlock_ = itemsPerBlock;
    capacity_ = capacity;
    // Blocks are whole: a capacity of 10 with 4 items per block gives 2 blocks, so only 8 items
    // can be stored.
    blockLimit_ = capacity / itemsPerBlock;
    blockDataSize_ = int64_t{itemsPerBlock} * itemSize;
    // The check covers the offset of the end of the block area, which must stay representable in a
    // 32-bit link.
    if (kIOHeaderSize + int64_t{blockLimit_} * blockSize() > kMaxStorage)
        throw EIOBlockLinkedLists("Block lists of " + std::to_string(capacity) + " items exceed 4 GiB");
    // Until SetKey is called, the key is the whole item (capped at 65535 bytes) starting at offset
    // 0.
    keyLength_ = static_cast<uint16_t>(std::min<uint32_t>(itemSize, 0xFFFF));
    keyOffset_ = 0;
}

void TIOBlockLinkedLists::makeOwnedStorage() {
    storage_ = std::make_unique<TMemoryStore>(kIOHeaderSize + int64_t{capacity_} * blockSize());
}

// A reopened header is believed only when every figure fits the storage it came with.
void TIOBlockLinkedLists::adoptHeader() {
    const int64_t size = storage_->GetSize();
    if (size < kIOHeaderSize || size > kMaxStorage)
        throw EIOBlockLinkedLists(damaged("block-list", -1, -1, size));
    // Capacity is read as signed so that a negative stored figure fails the check; the item size
    // and items per block are read unsigned.
    const int32_t capacity = storage_->ReadInteger(kCapacity);
    const uint32_t itemSize = storage_->ReadDWord(kItemSize);
    const uint32_t itemsPerBlock = storage_->ReadDWord(kItemsPerBlock);
    if (capacity < 0 || itemSize == 0 || itemsPerBlock == 0 || itemsPerBlock > 0xFFFF)
        throw EIOBlockLinkedLists(damaged("block-list", itemSize, itemsPerBlock, size));
    itemSize_ = itemSize;
    itemsPerBlock_ = static_cast<uint16_t>(itemsPerBlock);
    capacity_ = capacity;
    blockLimit_ = capacity / itemsPerBlock_;
    blockDataSize_ = int64_t{itemsPerBlock_} * itemSize_;
    keyLength_ = static_cast<uint16_t>(std::min<uint32_t>(itemSize, 0xFFFF));
    keyOffset_ = 0;
    // Only geometry that fits the actual storage size is adopted; the block area must end inside
    // it.
    const int64_t blocksEnd = kIOHeaderSize + int64_t{blockLimit_} * blockSize();
    if (blocksEnd > size) throw EIOBlockLinkedLists(damaged("block-list", capacity, blockSize(), size));

    const int32_t used = storage_->ReadInteger(kUsedBlocks);
    const int32_t items = storage_->ReadInteger(kItemCount);
    // Read unsigned, so a stored 0xFFFFFFFF becomes a large positive value and fails the range
    // check instead of reading as -1.
    const int64_t next = storage_->ReadDWord(kNextNewBlock);
    const int64_t freeHead = readLink(kFreeHead);
    // The next never-used block may equal blocksEnd, meaning every block has been handed out at
    // least once; it must still fall on a block boundary.
    const bool nextOk =
        next >= kIOHeaderSize && next <= blocksEnd && (next - kIOHeaderSize) % blockSize() == 0;
    // A free-list head must be a block that has already been handed out, so it lies below the next
    // never-used block.
    const bool freeOk = freeHead == -1 || (freeHead >= kIOHeaderSize && freeHead < next &&
                                           (freeHead - kIOHeaderSize) % blockSize() == 0);
    // The item count cannot exceed the item slots of the used blocks, and used blocks cannot
    // exceed the limit.
    if (used < 0 || used > blockLimit_ || items < 0 || int64_t{items} > int64_t{used} * itemsPerBlock_ ||
        !nextOk || !freeOk)
        throw EIOBlockLinkedLists(damaged("block-list", used, items, size));
}

void TIOBlockLinkedLists::SetKey(uint16_t length, uint16_t offset) {
    if (length == 0 || uint32_t{length} + offset > itemSize_)
        throw EIOBlockLinkedLists("Key of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
                                  " outside an item of " + std::to_string(itemSize_));
    keyLength_ = length;
    keyOffset_ = offset;
}

int64_t TIOBlockLinkedLists::readLink(int64_t offset) {
    const uint32_t link = storage_->ReadDWord(offset);
    // The 0xFFFFFFFF sentinel maps to -1, the value every walk in this class uses to end a list.
    return link == kNoBlock ? -1 : int64_t{link};
}

void TIOBlockLinkedLists::writeLink(int64_t offset, int64_t block) {
    storage_->WriteDWord(offset, block < 0 ? kNoBlock : static_cast<uint32_t>(block));
}

void TIOBlockLinkedLists::addToHeader(int64_t offset, int32_t delta) {
    // Read-modify-write on the stored counter; with no lock, concurrent callers on shared storage
    // can lose updates.
    storage_->WriteInteger(offset, storage_->ReadInteger(offset) + delta);
}

// Links come from storage that may be damaged: each must name a whole block inside the block area.
void TIOBlockLinkedLists::checkBlock(int64_t block) {
    // Example with 36-byte blocks and a limit of 2: only offsets 131072 and 131108 pass.
    if (block < kIOHeaderSize || (block - kIOHeaderSize) % blockSize() != 0 ||
        block - kIOHeaderSize >= int64_t{blockLimit_} * blockSize())
        throw EIOBlockLinkedLists("Damaged block list: no block at " + std::to_string(block));
}

int64_t TIOBlockLinkedLists::AllocBlock() {
    // The used-block counter is checked before either source is tried, so a full store fails even
    // when the free list is not empty.
    if (storage_->ReadInteger(kUsedBlocks) >= blockLimit_) throw EIOBlockLinkedLists("块空间不足");
    int64_t block = readLink(kFreeHead);
    if (block != -1) {
        checkBlock(block);
        // The free-list successor is read from the block's link before the 0xFF fill below
        // overwrites it.
        writeLink(kFreeHead, readLink(block));
    } else {
        block = storage_->ReadDWord(kNextNewBlock);
        // Refuses a never-used block whose end would pass the block area: with a limit of 2 and
        // 36-byte blocks, next at 131072 + 72 gives 72 + 36 > 72.
        if (block - kIOHeaderSize + blockSize() > int64_t{blockLimit_} * blockSize())
            throw EIOBlockLinkedLists("块空间不足");
        checkBlock(block);
        storage_->WriteDWord(kNextNewBlock, static_cast<uint32_t>(block + blockSize()));
    }
    // The fill ends the block's link with 0xFFFFFFFF and makes every item read as free under the
    // default free check.
    storage_->Fill(block, blockSize(), 0xFF);
    addToHeader(kUsedBlocks, 1);
    return block;
}

int64_t TIOBlockLinkedLists::FindFreeSlot(int64_t listHead) {
    int64_t found = -1;
    int64_t steps = 0;
    // Each list is walked to the end; a later free item replaces an earlier one, so the last free
    // item of the list is returned.
    for (int64_t block = listHead; block != -1; block = NextBlock(block)) {
        checkBlock(block);
        // A healthy list has at most blockLimit_ blocks, so more steps mean the links form a
        // cycle.
        if (++steps > blockLimit_) throw EIOBlockLinkedLists("Damaged block list: a cycle");
        for (int64_t item = firstItem(block), end = item + blockDataSize_; item < end; item += itemSize_)
            if (IsFreeItem(item)) found = item;
    }
    // The found slot is counted as used at once, although it still reads as free until a record is
    // written into it.
    if (found != -1) addToHeader(kItemCount, 1);
    return found;
}

void TIOBlockLinkedLists::FreeBlock(int64_t block) {
    checkBlock(block);
    // The freed block's link field is reused as the free-list link, so the block must already be
    // unlinked from its list.
    writeLink(block, readLink(kFreeHead));
    writeLink(kFreeHead, block);
    addToHeader(kUsedBlocks, -1);
}

void TIOBlockLinkedLists::ClearItem(int64_t item) {
    storage_->Fill(item, itemSize_, 0xFF);
    // The item count is lowered without checking that the item was in use, so clearing an already
    // free item still lowers it.
    addToHeader(kItemCount, -1);
}

bool TIOBlockLinkedLists::KeyEquals(int64_t item, const void* key) {
    // Compares keyLength_ bytes at the item's key offset with the caller's key, which must already
    // point at the key, not at the record.
    return storage_->CheckedCompare(item + keyOffset_, key, keyLength_);
}

int64_t TIOBlockLinkedLists::NextBlock(int64_t block) {
    return readLink(block);
}

bool TIOBlockLinkedLists::IsFreeItem(int64_t item) {
    // An owner-supplied check replaces the default test entirely.
    if (freeSlotCheck_) return freeSlotCheck_(*storage_, item);
    // A stored record whose first four key bytes are all 0xFF therefore reads as free.
    return storage_->ReadDWord(item + keyOffset_) == kNoBlock;
}

void TIOBlockLinkedLists::Reset() {
    // The 0xFF fill leaves every block link and every item reading as unused before the header
    // fields are written.
    storage_->Fill(0, storage_->GetSize(), 0xFF);
    storage_->WriteInteger(kUsedBlocks, 0);
    storage_->WriteInteger(kCapacity, capacity_);
    storage_->WriteDWord(kItemSize, itemSize_);
    storage_->WriteDWord(kItemsPerBlock, itemsPerBlock_);
    storage_->WriteInteger(kItemCount, 0);
    // Blocks are handed out from the start of the block area, right after the header.
    storage_->WriteDWord(kNextNewBlock, static_cast<uint32_t>(kIOHeaderSize));
    writeLink(kFreeHead, -1);
}

int64_t TIOBlockLinkedLists::Find(int64_t listHead, const void* key) {
    int64_t steps = 0;
    for (int64_t block = listHead; block != -1; block = NextBlock(block)) {
        checkBlock(block);
        if (++steps > blockLimit_) throw EIOBlockLinkedLists("Damaged block list: a cycle");
        // Items are visited in storage order, so with duplicates the first match in the earliest
        // block of the list is returned.
        for (int64_t item = firstItem(block), end = item + blockDataSize_; item < end; item += itemSize_)
            if (!IsFreeItem(item) && KeyEquals(item, key)) return item;
    }
    return -1;
}

int64_t TIOBlockLinkedLists::AddItem(int64_t& listHead) {
    // A free item in an existing block of the list is preferred; a new block is allocated only
    // when none is left.
    const int64_t free = FindFreeSlot(listHead);
    if (free != -1) return free;
    const int64_t block = AllocBlock();
    // The new block goes in front: its link takes the old head, and the caller's head is updated
    // through the reference.
    writeLink(block, listHead);
    listHead = block;
    // Counted here because this path bypasses FindFreeSlot, which counts the slot it returns.
    addToHeader(kItemCount, 1);
    return firstItem(block);
}

int64_t TIOBlockLinkedLists::InsertNode(int64_t after) {
    // Only lists of one item per block may be used as node lists, where a block and its single
    // item are the same node.
    if (itemsPerBlock_ != 1) throw EIOBlockLinkedLists("块链表不能使用链表的InsertNode功能!");
    checkBlock(after);
    const int64_t block = AllocBlock();
    // The new block takes over the successor of the given one, then the given one links to it; the
    // block offset is returned, its item is 4 bytes further.
    writeLink(block, readLink(after));
    writeLink(after, block);
    addToHeader(kItemCount, 1);
    return block;
}

// Uses IsFreeItem, so an owner free check set with SetFreeSlotCheck decides emptiness too.
bool TIOBlockLinkedLists::blockIsEmpty(int64_t block) {
    for (int64_t item = firstItem(block), end = item + blockDataSize_; item < end; item += itemSize_)
        if (!IsFreeItem(item)) return false;
    return true;
}

bool TIOBlockLinkedLists::DeleteKey(int64_t& listHead, const void* key) {
    return DeleteKeyBlock(listHead, key) != -1;
}

int64_t TIOBlockLinkedLists::DeleteKeyBlock(int64_t& listHead, const void* key) {
    int64_t previous = -1;
    int64_t steps = 0;
    // The previous block is tracked so an emptied block can be unlinked from the middle of the
    // list.
    for (int64_t block = listHead; block != -1; previous = block, block = NextBlock(block)) {
        checkBlock(block);
        if (++steps > blockLimit_) throw EIOBlockLinkedLists("Damaged block list: a cycle");
        for (int64_t item = firstItem(block), end = item + blockDataSize_; item < end; item += itemSize_) {
            if (IsFreeItem(item) || !KeyEquals(item, key)) continue;
            // Only the first matching item is cleared; with duplicates, the others stay.
            ClearItem(item);
            if (blockIsEmpty(block)) {
                // The successor must be read before FreeBlock, which overwrites the block's link
                // with the free-list chain.
                const int64_t next = NextBlock(block);
                if (previous == -1)
                    listHead = next;
                else
                    writeLink(previous, next);
                FreeBlock(block);
            }
            // The returned block may already be on the free list when it became empty.
            return block;
        }
    }
    return -1;
}

void TIOBlockLinkedLists::DelNode(int64_t node) {
    if (itemsPerBlock_ != 1)
        throw EIOBlockLinkedLists("块链表不能调用单独删除节点的 DelNode(ANodeOffSet: DWORD)方法");
    checkBlock(node);
    // The item is cleared before the block is freed, so the item count drops and the block reads
    // as free.
    ClearItem(firstItem(node));
    FreeBlock(node);
}

// Writes a whole item; the item offset is not checked against the block area here.
void TIOBlockLinkedLists::WriteItem(int64_t item, const void* record) {
    storage_->CheckedWrite(item, record, itemSize_);
}

void TIOBlockLinkedLists::ReadItem(int64_t item, void* record) {
    storage_->CheckedRead(item, record, itemSize_);
}

int32_t TIOBlockLinkedLists::ItemCount() {
    return storage_->ReadInteger(kItemCount);
}

int32_t TIOBlockLinkedLists::UsedBlocks() {
    return storage_->ReadInteger(kUsedBlocks);
}

// TIOHashTable ---------------------------------------------------------------------------------------

namespace {

// Capacity, item size, items per block, bucket count and key length must all be non-zero and fit
// the narrower types they are cast to below.
bool complete(const TIOHashTableParams& p) {
    return p.BucketCount != 0 && p.ItemSize != 0 && p.Capacity != 0 && p.ItemsPerBlock != 0 &&
           p.KeyLength != 0 && p.BucketCount <= INT32_MAX && p.Capacity <= INT32_MAX &&
           p.ItemsPerBlock <= 0xFFFF;
}

}  // namespace

TIOHashTable::TIOHashTable(const TIOHashTableParams& params) : params_(params) {
    const TIOHashTableParams& p = params;
    // The same check is repeated per storage kind, since a missing file also forces creation.
    if (p.Create && !complete(p)) throw EIOHashTable("创建参数有误！");
    const auto buckets = static_cast<int32_t>(p.BucketCount);
    const auto capacity = static_cast<int32_t>(p.Capacity);
    const auto perBlock = static_cast<uint16_t>(p.ItemsPerBlock);
    switch (p.Kind) {
        case ioMappedFile:
        case ioStreamFile: {
            const bool mapped = p.Kind == ioMappedFile;
            if (p.BucketFile.empty() || p.ListsFile.empty())
                throw EIOHashTable(mapped ? "内存映射文件方式，文件名不能为空"
                                          : "流文件方式，文件名不能为空");
            // Both files are created together when either is missing, so a bucket file is never
            // paired with foreign lists.
            const bool fresh = p.Create || fileMissing(p.BucketFile) || fileMissing(p.ListsFile);
            if (fresh && !complete(p)) throw EIOHashTable("创建参数有误！");
            // Bucket elements are 4-byte list-head offsets.
            buckets_ = std::make_unique<TIOArray>(p.BucketFile, mapped, fresh, buckets, 4);
            lists_ = std::make_unique<TIOBlockLinkedLists>(p.ListsFile, mapped, perBlock, fresh, capacity,
                                                           p.ItemSize);
            break;
        }
        case ioOwnMemory:
            if (!complete(p)) throw EIOHashTable("创建参数有误！");
            buckets_ = std::make_unique<TIOArray>(4, buckets);
            lists_ = std::make_unique<TIOBlockLinkedLists>(p.ItemSize, perBlock, capacity);
            break;
        case ioCallerMemory: {
            // The buckets take the front of the block, the lists the rest.
            if (p.Memory == nullptr || p.MemorySize <= 2 * kIOHeaderSize)
                throw EIOHashTable("外内存方式，内存指针及大小参数不对。");
            // The buckets take bucketBytes at the front of the memory and the lists get everything
            // after them.
            auto* memory = static_cast<uint8_t*>(p.Memory);
            int64_t bucketCount = p.BucketCount;
            // On reopening, the bucket count is taken from the count field at offset 0 of the
            // bucket array's header, because the split point depends on it.
            if (!p.Create) {
                int32_t stored = 0;
                std::memcpy(&stored, memory, 4);  // little-endian hosts only, as the formats
                bucketCount = stored;
            }
            const int64_t bucketBytes = kIOHeaderSize + bucketCount * 4;
            // The lists must still get more than a header of their own behind the buckets.
            if (bucketCount <= 0 || bucketBytes + kIOHeaderSize >= p.MemorySize)
                throw EIOHashTable("外内存方式，内存指针及大小参数不对。");
            // With Create false, the array adopts its header from the memory instead of resetting
            // it.
            buckets_ = std::make_unique<TIOArray>(memory, p.Create, 4, bucketBytes);
            lists_ = std::make_unique<TIOBlockLinkedLists>(memory + bucketBytes, perBlock, p.Create,
                                                           p.ItemSize, p.MemorySize - bucketBytes);
            break;
        }
        default:
            throw EIOHashTable("Storage kind " + std::to_string(p.Kind) + " is not provided");
    }
    // Catches a reopened bucket file whose header holds another element size, and an empty bucket
    // array, before any hash is taken modulo the count.
    if (buckets_->Count() <= 0 || buckets_->ElementSize() != 4)
        throw EIOHashTable("Damaged hash table: " + std::to_string(buckets_->Count()) + " buckets");
    // A key length of 0 keeps the default key of the whole item; otherwise the key must fit inside
    // the stored item size, which may come from a reopened header.
    if (p.KeyLength != 0) {
        if (p.KeyLength > 0xFFFF || p.KeyOffset > 0xFFFF || p.KeyLength + p.KeyOffset > lists_->ItemSize())
            throw EIOHashTable("创建参数有误！");
        lists_->SetKey(static_cast<uint16_t>(p.KeyLength), static_cast<uint16_t>(p.KeyOffset));
    }
}

uint32_t TIOHashTable::HashKey(const void* key, uint32_t length) {
    const auto* bytes = static_cast<const uint8_t*>(key);
    uint32_t sum = 0;
    uint32_t i = 0;
    // Whole 4-byte words are added little-endian regardless of the host's byte order; the sum
    // wraps modulo 2^32.
    for (; i + 4 <= length; i += 4)
        sum += bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24;
    // Example: key 01 02 03 04 05 gives 0x04030201 = 67305985 plus the tail 5 x 65536 = 327680, a
    // sum of 67633665, which is bucket 65 of 100.
    switch (length - i) {
        case 1:
            sum += uint32_t{bytes[i]} * 65536;
            break;
        case 2:
            sum += bytes[i] | bytes[i + 1] << 8;
            break;
        case 3:
            sum += (bytes[i] | bytes[i + 1] << 8) + uint32_t{bytes[i + 2]} * 65536;
            break;
        default:
            break;
    }
    // Bucket count is positive, as checked in the constructor, so the modulo never divides by
    // zero.
    return sum % static_cast<uint32_t>(buckets_->Count());
}

// The key lies at the key offset of the record, as it does in the stored item.
uint32_t TIOHashTable::bucketOf(const void* record) {
    // The key is taken at the configured key offset of the caller's full record.
    const auto* key = static_cast<const uint8_t*>(record) + lists_->KeyOffset();
    if (hash_)
        return hash_(key, lists_->KeyLength(), lists_->KeyOffset()) %
               static_cast<uint32_t>(buckets_->Count());
    return HashKey(key, lists_->KeyLength());
}

int64_t TIOHashTable::readHead(uint32_t bucket) {
    uint8_t b[4];
    buckets_->ReadItem(static_cast<int32_t>(bucket), b);
    // The head is assembled from little-endian bytes, matching writeHead, and 0xFFFFFFFF reads as
    // an empty bucket.
    const uint32_t head = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    return head == kNoBlock ? -1 : int64_t{head};
}

void TIOHashTable::writeHead(uint32_t bucket, int64_t head) {
    const uint32_t value = head < 0 ? kNoBlock : static_cast<uint32_t>(head);
    const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    buckets_->WriteItem(static_cast<int32_t>(bucket), b);
}

int64_t TIOHashTable::Find(const void* record) {
    const auto* key = static_cast<const uint8_t*>(record) + lists_->KeyOffset();
    // Only the record's own bucket is searched, so the owner's hash must give equal keys equal
    // buckets.
    return lists_->Find(readHead(bucketOf(record)), key);
}

// Returns the item of an equal key when duplicates are not allowed; the caller then writes the
// record into whatever item comes back with WriteRecord.
int64_t TIOHashTable::Insert(const void* record, bool allowDuplicates) {
    if (!allowDuplicates) {
        const int64_t existing = Find(record);
        if (existing != -1) return existing;
    }
    const uint32_t bucket = bucketOf(record);
    // The head is copied out because AddItem may put a new block in front and change it.
    int64_t head = readHead(bucket);
    const int64_t item = lists_->AddItem(head);
    // The head is written back even when unchanged, so the bucket always holds the list's current
    // first block.
    writeHead(bucket, head);
    return item;
}

TIOHashTableInfo TIOHashTable::GetInfo() {
    TIOHashTableInfo info;
    // Params are the constructor arguments as given, not the figures adopted from a reopened
    // header; the counts come live from the storage.
    info.Params = params_;
    info.ItemCount = lists_->ItemCount();
    info.UsedBlocks = lists_->UsedBlocks();
    info.BlockLimit = lists_->BlockLimit();
    info.BucketStorageSize = buckets_->StorageSize();
    return info;
}

}  // namespace sorrel
