// Peer commands from the service's read handler and raw block datagrams from the receive queue, handed
// to the download task they concern. Every task lookup here runs under the download-list lock and every
// hand-over after it; blocks the routing table knows reach their task on the listener thread instead
// (TTaskManager::takeRoutedBlock).
#include <algorithm>

#include "common/SHA1.h"
#include "common/WorkerGuard.h"
#include "platform/Text.h"
#include "service/manager/TaskManager.h"
#include "service/peers/PeerMessages.h"

namespace sorrel {

void TTaskManager::DispatchPeerCommand(uint16_t code, uint32_t peerIp, uint16_t peerPort,
                                       const uint8_t* message, int32_t length) {
    if (!Active() || !message) return;
    const int32_t minimum = PeerCommandMinLength(code);
    if (minimum < 0 || length < minimum) return;
    const TLookupServer from{peerIp, peerPort};
    // Tasks are found under the download-list lock and told after it, under their own locks alone; the
    // references are parked, so none is freed on this thread.
    TParkOnExit parked{*this, {}};
    // A zero hash names no file: tasks without a content hash never match it.
    auto byHash = [&](const TSHA1Digest& hash) {
        return parked.Keep(SHA1DigestIsZero(hash) ? nullptr : FindTaskByHash(hash));
    };
    // What peers ask of us is served without the download-list lock: serving takes the upload-list lock
    // first, and shared files are read without holding up the scheduler.
    switch (code) {
        case CMD_QUERY_FILE_RELAYED:
            // Only a direct query (byte 21 zero) is answered.
            if (length < 307 || message[21] != 0) return;
            HandlePeerRequest(code, peerIp, peerPort, message, length);
            return;
        case CMD_QUERY_FILE_SHORT:
        case CMD_QUERY_FILE:
        case CMD_REQUEST_BLOCKS:
        case CMD_GET_BITMAP:
            HandlePeerRequest(code, peerIp, peerPort, message, length);
            return;
        default:
            break;
    }
    switch (code) {
        case CMD_QUERY_FILE_REPLY: {
            TQueryFileReply reply;
            if (!DecodeQueryFileReply(message, length, reply) || reply.UserId == 0) return;
            std::shared_ptr<TDownTask> task = byHash(reply.Hash);
            if (!task && reply.DownType == 2 && !reply.Name.empty()) {
                const std::string name = AsciiLower(reply.Name);
                auto guard = LockTaskList();
                for (auto it = tasks_.rbegin(); it != tasks_.rend() && !task; ++it)
                    if (!it->Task->KeyText().empty() && AsciiLower(it->Task->KeyText()) == name)
                        task = parked.Keep(it->Task);
            }
            // Sizes come from the link or the servers; a peer's answer never sizes a task.
            if (!task || task->Record().FileSize <= 0 || !task->FilesCreated()) return;
            task->TakeQueryReply(peerIp, peerPort, reply);
            return;
        }
        case CMD_FIND_PEERS_REPLY: {
            TFindPeersReply reply;
            if (!DecodeFindPeersReply(message, length, SessionIdentity().UserId, reply)) return;
            if (auto task = byHash(reply.Hash)) task->TakePeers(reply, from);
            return;
        }
        case CMD_FIND_URLS_REPLY: {
            TFindUrlsReply reply;
            if (!DecodeFindUrlsReply(message, length, reply)) return;
            if (auto task = byHash(reply.Hash)) task->TakeUrls(reply, from);
            return;
        }
        case CMD_FIND_FILE_BY_URL_REPLY: {
            TFindFileByUrl reply;
            if (!DecodeFindFileByUrlReply(message, length, reply) || SHA1DigestIsZero(reply.Key)) return;
            // Each task takes only an answer to its own look-up key.
            for (const std::shared_ptr<TDownTask>& task : listedTasks())
                parked.Keep(task)->TakeFileByUrlReply(reply, from);
            return;
        }
        case CMD_BITMAP: {
            TBitmapMessage bitmap;
            if (!DecodeBitmap(message, length, bitmap)) return;
            auto task = byHash(bitmap.Hash);
            if (!task) return;
            const size_t expected = (size_t(std::max(task->Storage().SegmentCount(), 0)) + 7) / 8;
            if (bitmap.Bitmap.size() == expected) task->TakeBitmap(peerIp, bitmap.UserId, bitmap.Bitmap);
            return;
        }
        case CMD_SEGMENT_HASHES: {
            if (!SegmentHashSwitch()) return;
            TSegmentHashes hashes;
            if (!DecodeSegmentHashes(message, length, hashes)) return;
            if (auto task = byHash(hashes.Hash)) task->TakeSegmentHashes(hashes, from);
            return;
        }
        default:
            return;
    }
}

void TTaskManager::HandBlockToTask(TDownTask& task, uint32_t peerIp, uint16_t peerPort,
                                   const uint8_t* payload, int32_t length) {
    task.ReceiveBlock(peerIp, peerPort, payload, length);
}

bool TTaskManager::SendPeerMessage(uint32_t ip, uint16_t port, const std::vector<uint8_t>& message) {
    if (message.empty() || ip == 0 || port == 0) return false;
    return SendMessage(ip, port, message.data(), int32_t(message.size()));
}

}  // namespace sorrel
