// One running task manager as the peer path meets it, for the peer-path fuzz target and the flood
// benchmark: a download task (content hash TaskHash, its files created, looking up peers at a
// look-up server on loopback) and a shared file (ShareHash) that block requests are served from.
// Nothing leaves the process: every datagram the manager sends is only counted.
//
// Inputs are records: a kind byte, a 16-bit length, then the message. The kind says who sends it (the
// look-up server, or one of 256 peer addresses) and whether it is a framed peer message or a raw block
// datagram; with the hash bit set, the message's content hash is made the task's or the share's, so
// inputs reach the handlers behind the hash look-ups.
#pragma once

#include <arpa/inet.h>
#include <sys/resource.h>

#include <unistd.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "common/SHA1.h"
#include "service/manager/TaskManager.h"
#include "service/peers/PeerMessages.h"

namespace sorrel::fuzz {

class TPeerPathWorld {
public:
    static constexpr uint32_t kOwnUser = 1000;
    static constexpr uint16_t kServerPort = 7000;
    static constexpr int64_t kTaskSize = 3 << 20;
    static constexpr int64_t kShareSize = 200 * 1024;

    explicit TPeerPathWorld(const std::string& folder) : folder_(folder) {
        TaskHash.fill(0x5A);
        ShareHash.fill(0xC3);
        sharePath_ = folder_ + "/shared.bin";
        std::ofstream(sharePath_, std::ios::binary) << std::string(size_t(kShareSize), 's');
        Manager.SetDownListFileName(folder_ + "/Data/DownTask.lst");
        Manager.SetTempFileDirectory(folder_ + "/Temp");
        Manager.SetEnableBTType(true);
        Manager.SetSchedulerSecond(50);
        Manager.SetServerWorkerFactory([](TDownTask&, const TP2SDownSource&) { return nullptr; });
        Manager.OnUDPSendBuffer = [this](TTaskManager&, uint32_t, uint16_t, const uint8_t*, int32_t n, bool) {
            Sent += uint64_t(n);
            return true;
        };
        Manager.OnGetCmdAddr = [](TTaskManager&, uint32_t, uint16_t, uint32_t& ip, uint16_t& port) {
            ip = ServerIp();
            port = kServerPort;
            return true;
        };
        Manager.OnIsKnownServer = [](TTaskManager&, uint32_t ip, uint16_t port) {
            return ip == ServerIp() && port == kServerPort;
        };
        Manager.OnLocateFile = [this](TTaskManager&, const TSHA1Digest& hash, std::string& path,
                                      int64_t& size) {
            if (hash != ShareHash) return;
            path = sharePath_;
            size = kShareSize;
        };
        TSessionIdentity me;
        me.UserId = kOwnUser;
        me.OutsideIp = htonl(0x7F000001);
        me.OutsidePort = 6661;
        Manager.SetSessionIdentity(me, 1);
        Manager.SetActive(true);
        TDownTaskParam p;
        p.FileSize = kTaskSize;
        p.FileName = "flood.bin";
        p.DestFileName = folder_ + "/down/flood.bin";
        p.IndexFileName = p.DestFileName + ".sdd";
        p.BrenmoorHash = TaskHash;
        p.MainUrl =
            "sorrel://|file|flood.bin|" + std::to_string(kTaskSize) + "|" + SHA1DigestToHex(TaskHash) + "|/";
        Task = Manager.AddDownTask(p, "");
    }
    ~TPeerPathWorld() { Manager.SetActive(false); }
    TPeerPathWorld(const TPeerPathWorld&) = delete;
    TPeerPathWorld& operator=(const TPeerPathWorld&) = delete;

    static uint32_t ServerIp() { return htonl(0x7F000009); }
    static uint32_t PeerIp(uint8_t n) { return htonl(0x7F010000u | n); }

    // Kind byte: bit 0 raw block datagram, bit 1 from the look-up server, bit 2 the share's hash instead
    // of the task's, bit 3 put the hash in; the next byte names the peer address.
    void Feed(uint8_t kind, uint8_t peer, uint8_t* message, int32_t length) {
        const bool raw = kind & 1;
        const uint32_t ip = (kind & 2) ? ServerIp() : PeerIp(peer);
        const uint16_t port = (kind & 2) ? kServerPort : uint16_t(6000 + peer);
        if (kind & 8) placeHash(raw, (kind & 4) ? ShareHash : TaskHash, message, length);
        if (raw)
            Manager.QueueRawDatagram(message, length, ip, port);
        else
            Manager.DispatchPeerCommand(PeerCommandCode(message, length), ip, port, message, length);
        Manager.MainThreadQueue().Drain();
    }

    // Feeds a whole input of records; what does not form a record is ignored.
    void FeedRecords(const uint8_t* data, size_t size) {
        size_t at = 0;
        while (at + 4 <= size) {
            const uint8_t kind = data[at];
            const uint8_t peer = data[at + 1];
            const size_t length = std::min<size_t>(data[at + 2] | size_t(data[at + 3]) << 8, size - at - 4);
            buffer_.assign(data + at + 4, data + at + 4 + length);
            Feed(kind, peer, buffer_.data(), int32_t(buffer_.size()));
            at += 4 + length;
        }
    }

    // Resident memory of the process in MiB.
    static double ResidentMiB() {
        long pages = 0, resident = 0;
        FILE* f = std::fopen("/proc/self/statm", "r");
        if (!f) return 0;
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
        return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
    }

    TTaskManager Manager;
    std::shared_ptr<TDownTask> Task;
    TSHA1Digest TaskHash{};
    TSHA1Digest ShareHash{};
    std::atomic<uint64_t> Sent{0};

private:
    // Where each message carries the content hash it is about.
    static int32_t hashOffset(bool raw, uint16_t code) {
        if (raw) return 0;
        switch (code) {
            case CMD_QUERY_FILE_RELAYED:
            case CMD_QUERY_FILE_SHORT:
                return 22;
            case CMD_GET_BITMAP:
            case CMD_BITMAP:
                return 8;
            case CMD_FIND_FILE_BY_URL_REPLY:
                return 33;
            default:
                return 4;
        }
    }
    static void placeHash(bool raw, const TSHA1Digest& hash, uint8_t* message, int32_t length) {
        const int32_t at = hashOffset(raw, PeerCommandCode(message, length));
        if (at + 20 <= length) std::memcpy(message + at, hash.data(), 20);
    }

    std::string folder_;
    std::string sharePath_;
    std::vector<uint8_t> buffer_;
};

}  // namespace sorrel::fuzz
