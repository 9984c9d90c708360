/*
 * Keeps the book as an immutable table behind a shared pointer. A refill parses and resolves every
 * "group:host:port" string into a fresh table, then swaps the pointer in under pointerLock_, while
 * look-ups copy the pointer and read with no other lock. The file image is a 4-byte total size, a
 * 2-byte list version, then 21 group blocks of 176 bytes. EncodeFile and DecodeFile share that
 * layout, and a save always writes a whole image of the current snapshot.
 */
#include "service/session/ServerAddrManager.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include "common/ByteOrder.h"
#include "common/NetUtilsEx.h"
#include "platform/AtomicFile.h"

namespace sorrel {
namespace {

// Little-endian field helpers over a string image; the caller keeps at plus the field width inside
// the string.
void putU16(std::string& out, size_t at, uint16_t v) {
    PutLE(reinterpret_cast<uint8_t*>(&out[at]), v, 2);
}
void putU32(std::string& out, size_t at, uint32_t v) {
    PutLE(reinterpret_cast<uint8_t*>(&out[at]), v, 4);
}
uint16_t getU16(const std::string& in, size_t at) {
    return static_cast<uint16_t>(GetLE(reinterpret_cast<const uint8_t*>(&in[at]), 2));
}
uint32_t getU32(const std::string& in, size_t at) {
    return static_cast<uint32_t>(GetLE(reinterpret_cast<const uint8_t*>(&in[at]), 4));
}

// A decimal number of the whole part; 0 when the part is not a number, as the list has always been read.
int64_t decimalOrZero(std::string_view part) {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    return ec == std::errc() && end == part.data() + part.size() ? value : 0;
}

struct TParsedEntry {
    int64_t Group = 0;
    std::string Host;
    int64_t Port = 0;
};

// "group:host:port"; none when it has fewer than three parts.
std::optional<TParsedEntry> parseEntry(std::string_view text) {
    // Only the first three colons matter: "5:srv:8000:x" gives group 5, host "srv" and port 8000,
    // and drops ":x". "5:srv" has one colon and gives none, while "5:srv:" gives port 0.
    const size_t first = text.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    const size_t second = text.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    size_t third = text.find(':', second + 1);
    if (third == std::string_view::npos) third = text.size();
    return TParsedEntry{decimalOrZero(text.substr(0, first)),
                        std::string(text.substr(first + 1, second - first - 1)),
                        decimalOrZero(text.substr(second + 1, third - second - 1))};
}

// The address in network byte order: dotted text as it stands, else the last address DNS gives; 0 when
// the name does not resolve.
uint32_t hostAddress(const std::string& host) {
    // A 0 result is kept in the table, and GetServer refuses such an entry.
    if (auto ip = TextToIp(host)) return *ip;
    if (auto ip = TextToIp(ResolveHostIp(host))) return *ip;
    return 0;
}

bool readWholeFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

TServerAddrManager::TServerAddrManager(std::string filePath)
    : filePath_(std::move(filePath)), table_(std::make_shared<const TTable>()) {
    // table_ already holds an empty table here, so snapshot() never hands out null, even when
    // LoadFromFile returns early on an unreadable file.
    if (::access(filePath_.c_str(), F_OK) == 0) {
        LoadFromFile();
    } else {
        Reset();
    }
}

TServerAddrManager::~TServerAddrManager() {
    SaveToFile();
}

// The copy keeps that table alive for the caller after the lock is released, even if a refill
// publishes a new one meanwhile.
std::shared_ptr<const TServerAddrManager::TTable> TServerAddrManager::snapshot() const {
    std::lock_guard guard(pointerLock_);
    return table_;
}

void TServerAddrManager::publish(std::shared_ptr<const TTable> table) {
    std::lock_guard guard(pointerLock_);
    table_ = std::move(table);
}

bool TServerAddrManager::GetServer(int32_t number, int32_t group, uint16_t& port, uint32_t& ip) const {
    if (group < 0 || group >= kGroups) return false;
    const auto table = snapshot();
    const TGroup& g = (*table)[static_cast<size_t>(group)];
    if (g.Count == 0) return false;
    // The number is reduced modulo the count: number 45 with 4 entries picks entry 1, and every
    // negative number picks entry 0.
    const uint32_t index = static_cast<uint32_t>(number < 0 ? 0 : number) % g.Count;
    const TServerEntry& entry = g.Entries[index];
    // A decoded file can hold entries whose own group word differs from the block's; such an entry
    // is refused rather than used.
    if (entry.Group != group || entry.Ip == 0) return false;
    port = entry.Port;
    ip = entry.Ip;
    return true;
}

uint32_t TServerAddrManager::GetCount(int32_t group) const {
    if (group < 0 || group >= kGroups) return 0;
    return (*snapshot())[static_cast<size_t>(group)].Count;
}

void TServerAddrManager::FillFromServerList(uint16_t listVersion, uint32_t count, TCmdStream& reader) {
    if (count == 0) return;
    // Read and resolve first, without the lock: DNS may take seconds.
    std::vector<TParsedEntry> taken;
    bool complete = true;
    for (uint32_t i = 0; i < count; ++i) {
        auto entry = parseEntry(reader.ReadString());
        // Because reading stops at the first bad entry, a list whose first entry is bad publishes
        // an empty table.
        if (!entry || entry->Group < 0 || entry->Group >= kGroups || entry->Port < 0 || entry->Port > 65535) {
            complete = false;
            break;
        }
        taken.push_back(std::move(*entry));
    }
    auto table = std::make_shared<TTable>();
    for (const TParsedEntry& entry : taken) {
        // Groups the list does not name stay at count 0, so a refill replaces the whole book, not
        // only the groups it names.
        TGroup& g = (*table)[static_cast<size_t>(entry.Group)];
        g.Group = static_cast<uint16_t>(entry.Group);
        if (g.Count >= kEntriesPerGroup) continue;  // the block has room for 21
        g.Entries[g.Count++] = {static_cast<uint16_t>(entry.Group), hostAddress(entry.Host),
                                static_cast<uint16_t>(entry.Port)};
    }
    // lock_ is taken only after resolving, so a slow DNS answer never blocks saves or resets;
    // publish then takes pointerLock_ inside lock_.
    std::lock_guard guard(lock_);
    listVersion_ = listVersion;
    publish(std::move(table));
    // listVersion_ has already changed for an incomplete list, so ListVersion() reports the new
    // number while the file keeps the old one.
    if (complete) saveLocked();
}

void TServerAddrManager::Reset() {
    std::lock_guard guard(lock_);
    resetLocked();
}

void TServerAddrManager::resetLocked() {
    listVersion_ = 1;
    publish(std::make_shared<const TTable>());
    saveLocked();
}

void TServerAddrManager::LoadFromFile() {
    std::lock_guard guard(lock_);
    std::string image;
    if (!readWholeFile(filePath_, image)) return;
    if (image.empty()) return;  // an empty file leaves version 0 and is kept as it is
    uint16_t version = 0;
    auto table = std::make_shared<TTable>();
    // A decode failure resets to version 1 and rewrites the malformed file on disk with an empty
    // table.
    if (!DecodeFile(image, version, *table)) {
        resetLocked();
        return;
    }
    listVersion_ = version;
    publish(std::move(table));
}

void TServerAddrManager::SaveToFile() {
    std::lock_guard guard(lock_);
    saveLocked();
}

void TServerAddrManager::saveLocked() {
    const std::string image = EncodeFile(listVersion_, *snapshot());
    // Replaced whole: a crash never leaves a torn book (a torn one would be reset anyway).
    ReplaceFileAtomically(filePath_, image, 0600);
}

std::string TServerAddrManager::EncodeFile(uint16_t listVersion, const TTable& table) {
    std::string image(kFileSize, '\0');
    putU32(image, 0, kFileSize);
    putU16(image, 4, listVersion);
    for (size_t g = 0; g < table.size(); ++g) {
        // Group g starts at 6 + g * 176, so group 2 starts at 358. Entry e sits at block + 8 + e *
        // 8, so entry 20 ends at byte 175 of its block. Bytes 2 and 3 of each block stay zero.
        const size_t block = 6 + g * kGroupBlockSize;
        const TGroup& group = table[g];
        const uint32_t count = std::min<uint32_t>(group.Count, kEntriesPerGroup);
        putU16(image, block, group.Group);
        putU32(image, block + 4, count);
        for (uint32_t e = 0; e < count; ++e) {
            const size_t at = block + 8 + e * 8;
            putU16(image, at, group.Entries[e].Group);
            // The address keeps its network byte order in the file: its bytes are the dotted octets.
            const uint32_t ip = group.Entries[e].Ip;
            std::memcpy(image.data() + at + 2, &ip, 4);
            putU16(image, at + 6, group.Entries[e].Port);
        }
    }
    return image;
}

bool TServerAddrManager::DecodeFile(const std::string& image, uint16_t& listVersion, TTable& table) {
    if (image.size() != static_cast<size_t>(kFileSize) || getU32(image, 0) != kFileSize) return false;
    listVersion = getU16(image, 4);
    for (size_t g = 0; g < table.size(); ++g) {
        const size_t block = 6 + g * kGroupBlockSize;
        TGroup& group = table[g];
        group.Group = getU16(image, block);
        // Clamping the count to 21 keeps every read inside its block. Entries past the count keep
        // the values the caller's table already had.
        group.Count = std::min<uint32_t>(getU32(image, block + 4), kEntriesPerGroup);
        for (uint32_t e = 0; e < group.Count; ++e) {
            const size_t at = block + 8 + e * 8;
            group.Entries[e].Group = getU16(image, at);
            std::memcpy(&group.Entries[e].Ip, image.data() + at + 2, 4);
            group.Entries[e].Port = getU16(image, at + 6);
        }
    }
    return true;
}

int32_t TServerAddrManager::HashNumber(const uint8_t (&hash)[20]) {
    // Twenty bytes of at most 255 sum to at most 5100, so the result is never negative.
    int32_t sum = 0;
    for (uint8_t b : hash)
        sum += b;
    return sum;
}

}  // namespace sorrel
