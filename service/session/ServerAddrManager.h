// The server address book: for each of 21 groups up to 21 servers (IPv4 address, UDP port), filled only
// from the dispatch server's server list and cached in Bootstap.dat.
//
// Threads: look-ups (GetServer, GetCount) run on any thread without a lock; they read an immutable
// snapshot of the table, so a look-up during a refill sees the old table or the new one, never a table
// half refilled. Refills and saves are serialised by one mutex, which is never held while host names are
// resolved.
//
// Failure contract: nothing raises. A missing or malformed file gives an empty table with list version 1;
// file errors are ignored (the table stays in memory). The book never reads or writes outside its table:
// a group outside 0-20, a port above 65535 or a malformed entry ends a refill, a 22nd entry of one group
// is ignored.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/CmdStreamClass.h"

namespace sorrel {

class TServerAddrManager {
public:
    static constexpr int kGroups = 21;
    static constexpr int kEntriesPerGroup = 21;
    static constexpr int kGroupBlockSize = 176;
    static constexpr int kTableSize = kGroups * kGroupBlockSize;  // 3696
    static constexpr int kFileSize = 6 + kTableSize;              // 3702

    struct TServerEntry {
        uint16_t Group = 0;
        uint32_t Ip = 0;  // network byte order
        uint16_t Port = 0;
    };
    struct TGroup {
        uint16_t Group = 0;
        uint32_t Count = 0;
        std::array<TServerEntry, kEntriesPerGroup> Entries{};
    };
    using TTable = std::array<TGroup, kGroups>;

    // Loads the file when it exists, else resets the table (and writes the file).
    explicit TServerAddrManager(std::string filePath);
    // Saves the file.
    ~TServerAddrManager();
    TServerAddrManager(const TServerAddrManager&) = delete;
    TServerAddrManager& operator=(const TServerAddrManager&) = delete;

    // The server of a group for a number (user id, or the byte sum of a hash); a negative number counts as
    // 0. False when the group is empty or above 20, or the picked entry belongs to another group or has no
    // address (a host name that did not resolve).
    bool GetServer(int32_t number, int32_t group, uint16_t& port, uint32_t& ip) const;
    // The group's entry count; 0 for a group outside 0-20.
    uint32_t GetCount(int32_t group) const;
    uint16_t ListVersion() const { return listVersion_.load(); }

    // Refills the table from the server-list answer: count strings "group:host:port". Nothing changes with
    // a count of 0; a refill that ended early keeps what it took in memory and does not save the file.
    // Host names are resolved (the last address of the answer) before the table is swapped in.
    void FillFromServerList(uint16_t listVersion, uint32_t count, TCmdStream& reader);
    // List version 1, table cleared, file saved.
    void Reset();
    void LoadFromFile();
    void SaveToFile();

    // The 3702-byte file image of a version and a table, and the reverse (false unless the image is exactly
    // 3702 bytes and its first word says so). Counts above 21 are clamped when read.
    static std::string EncodeFile(uint16_t listVersion, const TTable& table);
    static bool DecodeFile(const std::string& image, uint16_t& listVersion, TTable& table);

    // The byte sum of a 20-byte hash, the number the hash-picked groups use.
    static int32_t HashNumber(const uint8_t (&hash)[20]);

private:
    std::shared_ptr<const TTable> snapshot() const;
    void publish(std::shared_ptr<const TTable> table);
    void resetLocked();
    void saveLocked();

    const std::string filePath_;
    std::atomic<uint16_t> listVersion_{0};
    std::mutex lock_;                 // refills, resets and saves
    mutable std::mutex pointerLock_;  // only the copy or swap of the snapshot pointer
    std::shared_ptr<const TTable> table_;
};

}  // namespace sorrel
