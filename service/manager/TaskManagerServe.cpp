// Serving other installations: answers to file queries, uploads made by block requests and the blocks
// they send (from shared files, or from verified segments of running downloads), bitmap answers.
//
// A peer reaches only files the share list holds (by content hash, or by name among its entries) and
// blocks of our own downloads whose segment passed its check; nothing it sends is opened as a path.
// Datagram senders can be forged, so everything sent goes through TServeLimits: answers to one address
// are bounded per second, a query is answered at the address it names only when it came from there or
// through a known server, and an address that has not proven itself is sent no more than a few times
// what it sent. Every answer carries the token of the address it goes to; a block requester proves
// that it asked by echoing its token, which it can know only from an answer sent to its own address.
// A requester without a valid token is sent one unasked answer now and then, so it learns the token.
#include <sys/stat.h>

#include <algorithm>

#include "common/SHA1.h"
#include "common/WorkerGuard.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "service/manager/TaskManager.h"
#include "service/peers/PeerMessages.h"

namespace sorrel {

namespace {

// A partial copy is offered only for files at least this large.
constexpr int64_t kPartialMinSize = 10485760;
// Our downloader never asks for more blocks at once; a longer request is served up to this many.
constexpr size_t kMaxRequestBlocks = 16;

bool isRegularFileOrLinkToOne(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The name a peer is told: never the local folders.
std::string nameForPeers(const std::string& path) {
    const size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Holds a task's lock for a scope.
struct TTaskHold {
    explicit TTaskHold(TDownTask& task) : Task(task) { Task.Lock(); }
    ~TTaskHold() { Task.Unlock(); }
    TTaskHold(const TTaskHold&) = delete;
    TTaskHold& operator=(const TTaskHold&) = delete;
    TDownTask& Task;
};

// One bit per segment that is complete and passed its check: what a peer may ask of a running download.
// A download whose storage is not laid out yet has nothing: its bitmap is all clear, of the length its
// size gives (an answer without one would read as a whole copy). Empty when the size is not known.
TBytes verifiedSegmentBitmap(TDownTask& task) {
    TTaskHold hold(task);
    TFileManager& storage = task.Storage();
    const int32_t segments = std::max(storage.SegmentCount(), 0);
    if (segments == 0) {
        TFileLayout layout;
        if (!TFileLayout::ForSize(storage.Param.FileSize, layout)) return {};
        return TBytes(size_t(layout.SegmentBitmapBytes()), 0);
    }
    TBytes bitmap((size_t(segments) + 7) / 8, 0);
    for (int32_t i = 0; i < segments; ++i)
        if (storage.IsSegmentBitSet(i) && storage.IsSegmentVerified(i))
            bitmap[size_t(i) / 8] |= uint8_t(1u << (i % 8));
    return bitmap;
}

}  // namespace

struct TTaskManager::TFoundFile {
    std::string Path;
    int64_t Size = 0;
};

bool TTaskManager::findSharedFile(const TSHA1Digest& hash, const std::string& name, TFoundFile& found) {
    found = TFoundFile{};
    if (!SHA1DigestIsZero(hash) && OnLocateFile)
        RunGuarded("TTaskManager.OnLocateFile", [&] { OnLocateFile(*this, hash, found.Path, found.Size); });
    if (!found.Path.empty() && found.Size > 0) return true;
    found = TFoundFile{};
    if (name.empty() || !OnIMLocalFile) return false;
    bool ok = false;
    RunGuarded("TTaskManager.OnIMLocalFile",
               [&] { ok = OnIMLocalFile(*this, name, found.Path, found.Size); });
    if (ok && !found.Path.empty() && found.Size > 0) return true;
    found = TFoundFile{};
    return false;
}

bool TTaskManager::isKnownServer(uint32_t ip, uint16_t port) {
    bool known = false;
    if (OnIsKnownServer)
        RunGuarded("TTaskManager.OnIsKnownServer", [&] { known = OnIsKnownServer(*this, ip, port); });
    return known;
}

void TTaskManager::HandlePeerRequest(uint16_t code, uint32_t peerIp, uint16_t peerPort,
                                     const uint8_t* message, int32_t length) {
    // What an address sent is what it may be sent back; with no room to count it, nothing is answered
    // (but what the product's servers relay still is).
    if (!serveLimits_.Received(peerIp, length, GetTickCount()) && !isKnownServer(peerIp, peerPort)) return;
    switch (code) {
        case CMD_QUERY_FILE_RELAYED:
        case CMD_QUERY_FILE_SHORT: {
            TQueryFileRelayed query;
            if (!DecodeQueryFileRelayed(message, length, query) || query.Relayed != 0) return;
            if (query.SenderIp == 0 || query.SenderPort == 0) return;
            // The address inside may be anyone's: it is answered when the query came from it, or
            // through one of the product's servers, which relay only what installations send.
            if (query.SenderIp != peerIp && !isKnownServer(peerIp, peerPort)) return;
            // A relay's address can be forged too: the address it names gets the answer within the
            // answer rate, and proves nothing until it echoes the token that answer carries.
            ReplyQueryFile(query.Hash, query.FileSize, query.DownType, query.Name, query.SenderIp,
                           query.SenderPort, query.SenderIp != peerIp ? TAnswerTo::Named : TAnswerTo::Asker,
                           query.ReadsToken);
            if (OnRecvProxyUserInfo)
                RunGuarded("TTaskManager.OnRecvProxyUserInfo", [&] {
                    OnRecvProxyUserInfo(*this, int32_t(query.SenderUserId), query.SenderIp, query.SenderPort,
                                        query.NatType);
                });
            return;
        }
        case CMD_QUERY_FILE: {
            TQueryFile query;
            if (!DecodeQueryFile(message, length, query)) return;
            ReplyQueryFile(query.Hash, query.FileSize, query.DownType, query.Name, peerIp, peerPort,
                           TAnswerTo::Asker, query.ReadsToken);
            if (query.NatType <= 1 && OnRecvProxyUserInfo)
                RunGuarded("TTaskManager.OnRecvProxyUserInfo", [&] {
                    OnRecvProxyUserInfo(*this, int32_t(query.SenderUserId), peerIp, peerPort, query.NatType);
                });
            return;
        }
        case CMD_REQUEST_BLOCKS:
            HandleRequestBlocks(peerIp, peerPort, message, length);
            return;
        case CMD_GET_BITMAP:
            answerBitmap(peerIp, peerPort, message, length);
            return;
        default:
            return;
    }
}

void TTaskManager::ReplyQueryFile(const TSHA1Digest& hash, int64_t askedSize, uint8_t downType,
                                  const std::string& name, uint32_t ip, uint16_t port, TAnswerTo to,
                                  bool readsToken) {
    const bool requester = to == TAnswerTo::Requester;
    TQueryFileReply reply;
    reply.Hash = hash;
    reply.UserId = SessionIdentity().UserId;
    reply.DownType = downType;
    reply.State = qsNotFound;
    std::string path;
    int64_t size = 0;
    TFoundFile shared;
    if (findSharedFile(hash, std::string(), shared) && isRegularFileOrLinkToOne(shared.Path)) {
        path = shared.Path;
        size = shared.Size;
        // A requester is being served already: it is not turned away as busy.
        reply.State = !requester && UploadCount() >= MaxUpFileCount() ? qsBusy : qsComplete;
    }
    // A requester is served from a running download of any size.
    if (reply.State == qsNotFound && EnableBTType() && (requester || askedSize >= kPartialMinSize) &&
        !SHA1DigestIsZero(hash)) {
        // Found under the list's lock, read under its own after it.
        TParkOnExit parked{*this, {}};
        if (std::shared_ptr<TDownTask> task = parked.Keep(FindTaskByHash(hash))) {
            reply.Bitmap = verifiedSegmentBitmap(*task);
            if (!reply.Bitmap.empty()) {
                const TDownTaskParam record = task->Record();
                path = record.FileName;
                size = record.FileSize;
                reply.State = qsPartial;
            }
        }
    }
    if (reply.State != qsComplete && downType == 2) {
        // By name: only a shared file of that name, looked up among the share list's entries.
        if (findSharedFile(TSHA1Digest{}, name, shared)) {
            path = shared.Path;
            size = shared.Size;
        } else {
            reply.State = qsNotFound;
            path.clear();
            size = 0;
        }
    }
    // A requester's request names no size: the answer carries the file's.
    if (requester) askedSize = size;
    reply.FileSize = askedSize;
    if ((reply.State == qsComplete || reply.State == qsPartial) && size != askedSize) {
        reply.State = qsNotFound;
        if (askedSize == 0) reply.FileSize = size;
    }
    if (reply.State != qsPartial) reply.Bitmap.clear();
    reply.Name = nameForPeers(path);
    // Room for the token too, so that no answer passes the bound.
    const size_t room = size_t(kMaxQueryAnswerBytes) - 294 - size_t(kTokenBytes);
    if (reply.Bitmap.size() > room) reply.Bitmap.resize(room);
    // An unasked answer that would turn the requester away is not sent.
    if (requester && reply.State != qsComplete && reply.State != qsPartial) return;
    reply.Token = serveLimits_.Token(ip, port);
    reply.AskerReadsToken = readsToken;
    const uint32_t now = GetTickCount();
    const TBytes bytes = EncodeQueryFileReply(reply);
    if (!serveLimits_.AllowAnswer(ip, now)) return;
    // The address a relay named sent nothing itself: it gets the answer within the answer rate alone.
    if (to != TAnswerTo::Named && !serveLimits_.AllowSend(ip, int64_t(bytes.size()), now)) return;
    SendMessage(ip, port, bytes.data(), int32_t(bytes.size()));
}

void TTaskManager::answerBitmap(uint32_t peerIp, uint16_t peerPort, const uint8_t* message, int32_t length) {
    TBitmapMessage question;
    if (!DecodeGetBitmap(message, length, question) || SHA1DigestIsZero(question.Hash)) return;
    TBitmapMessage answer;
    {
        TParkOnExit parked{*this, {}};
        std::shared_ptr<TDownTask> task = parked.Keep(FindTaskByHash(question.Hash));
        if (!task) return;
        answer.Bitmap = verifiedSegmentBitmap(*task);
        if (answer.Bitmap.empty()) return;
    }
    answer.UserId = SessionIdentity().UserId;
    answer.Hash = question.Hash;
    const uint32_t now = GetTickCount();
    const TBytes bytes = EncodeBitmap(answer);
    if (!serveLimits_.AllowAnswer(peerIp, now) || !serveLimits_.AllowSend(peerIp, int64_t(bytes.size()), now))
        return;
    SendMessage(peerIp, peerPort, bytes.data(), int32_t(bytes.size()));
}

void TTaskManager::HandleRequestBlocks(uint32_t peerIp, uint16_t peerPort, const uint8_t* message,
                                       int32_t length) {
    TRequestBlocks request;
    if (!DecodeRequestBlocks(message, length, request) || request.SenderUserId == 0) return;
    if (request.Blocks.size() > kMaxRequestBlocks) request.Blocks.resize(kMaxRequestBlocks);
    const uint32_t now = GetTickCount();
    // Each request proves itself: a proof before, from this address or another port of it, opens nothing.
    const bool proven = serveLimits_.CheckToken(peerIp, peerPort, request.Token, length, now);
    if (!proven && !request.Blocks.empty() && serveLimits_.StartProbe(peerIp, now))
        // A request with a token (a stale one) comes from a peer that reads tokens.
        ReplyQueryFile(request.Hash, 0, request.DownType, request.Name, peerIp, peerPort,
                       TAnswerTo::Requester, request.Token != 0);
    auto guard = LockUploadList();
    // Deactivation frees every upload under this lock after it clears Active: none is made after it.
    if (!Active()) return;
    if (request.Blocks.empty()) {
        stopUpload(request, peerIp, now);
        return;
    }
    // A request that left the peer before its stop may be handled after it (work threads take
    // messages in no fixed order): it does not start the upload again.
    if (recentlyStopped(request, peerIp, now) && !findUpload(request)) return;
    bool created = false;
    TUpTask* upload = FindOrCreateUpload(request, proven, created);
    if (!upload) return;
    // Every block datagram goes within what the address may be sent: its block rate when this request is
    // proven, a few times what it sent unproven otherwise. The request's datagrams leave together once every
    // block is read.
    struct TServing {
        TTaskManager& Manager;
        TRawBatch Batch;
        int32_t Sent = 0;
    } serving{*this, {}};
    serving.Batch.Ip = peerIp;
    serving.Batch.Port = peerPort;
    // One pointer: the sender fits in its function object without an allocation for each request.
    auto send = [s = &serving, proven](uint32_t ip, uint16_t port, const uint8_t* b, int32_t n) {
        if (!s->Manager.serveLimits_.AllowBlock(ip, n, GetTickCount(), proven)) return false;
        ++s->Sent;
        return s->Manager.sendRawDatagram(ip, port, b, n, &s->Batch);
    };
    TRawBatch& batch = serving.Batch;
    const int32_t& sent = serving.Sent;
    const bool served =
        upload->RunningDownload
            ? ServeFromDownload(*upload, request.Blocks, peerIp, peerPort, send)
            : upload->ServeBlocks(request.Blocks, SessionIdentity().UserId, peerIp, peerPort, send);
    flushBatch(batch);
    // A refused request, or a new upload that could send nothing, leaves no upload behind.
    if (!served || (created && sent == 0)) RemoveUpload(upload);
}

TUpTask* TTaskManager::findUpload(const TRequestBlocks& request) {
    const std::string name = AsciiLower(request.Name);
    for (size_t i = uploads_.size(); i-- > 0;) {
        if (!uploads_[i]) {
            uploads_.erase(uploads_.begin() + std::ptrdiff_t(i));
            continue;
        }
        TUpTask& u = *uploads_[i];
        // Kinds stay apart: a kind-2 upload's blocks carry another hash than a kind-0 upload's.
        if (u.PeerUserId != request.SenderUserId || u.Kind != request.DownType) continue;
        if (!SHA1DigestIsZero(request.Hash) && SHA1DigestEqual(u.ContentHash, request.Hash)) return &u;
        if (!name.empty() && AsciiLower(nameForPeers(u.FilePath)) == name) return &u;
    }
    return nullptr;
}

void TTaskManager::stopUpload(const TRequestBlocks& request, uint32_t peerIp, uint32_t now) {
    // A stop only ends what it names: it never makes an upload, nor frees another peer's slot.
    if (TUpTask* upload = findUpload(request)) RemoveUpload(upload);
    TRecentStop stop{request.SenderUserId,     peerIp, request.DownType, request.Hash,
                     AsciiLower(request.Name), now};
    if (recentStops_.size() >= kRecentStops) recentStops_.erase(recentStops_.begin());
    recentStops_.push_back(std::move(stop));
}

bool TTaskManager::recentlyStopped(const TRequestBlocks& request, uint32_t peerIp, uint32_t now) {
    const std::string name = AsciiLower(request.Name);
    for (const TRecentStop& s : recentStops_)
        if (int32_t(now - s.Tick) < int32_t(kStopHoldMs) && s.UserId == request.SenderUserId &&
            s.Ip == peerIp && s.Kind == request.DownType && s.Hash == request.Hash && s.Name == name)
            return true;
    return false;
}

TUpTask* TTaskManager::FindOrCreateUpload(const TRequestBlocks& request, bool proven, bool& created) {
    created = false;
    if (TUpTask* found = findUpload(request)) return found;
    if (int32_t(uploads_.size()) >= MaxUpFileCount() && !(proven && freeUnprovenSlot())) return nullptr;
    std::unique_ptr<TUpTask> upload;
    TFoundFile shared;
    if (findSharedFile(request.Hash, request.Name, shared)) {
        upload = std::make_unique<TUpTask>(false, request.NatType, request.SenderUserId, request.Hash,
                                           shared.Size, shared.Path, ReadyReadBlockSize());
    } else if (EnableBTType() && !SHA1DigestIsZero(request.Hash)) {
        TParkOnExit parked{*this, {}};
        std::shared_ptr<TDownTask> task = parked.Keep(FindTaskByHash(request.Hash));
        if (!task) return nullptr;
        const TDownTaskParam record = task->Record();
        if (record.FileSize <= 0) return nullptr;
        upload = std::make_unique<TUpTask>(true, request.NatType, request.SenderUserId, request.Hash,
                                           record.FileSize, record.FileName, ReadyReadBlockSize());
    } else {
        return nullptr;
    }
    upload->Kind = request.DownType;
    upload->RequestedName = request.Name;
    created = true;
    return AddUpload(std::move(upload));
}

bool TTaskManager::freeUnprovenSlot() {
    const uint32_t now = GetTickCount();
    TUpTask* oldest = nullptr;
    for (const auto& u : uploads_)
        if (u && !serveLimits_.Proven(u->PeerIp.load(), now) &&
            (!oldest || int32_t(u->CreateTick - oldest->CreateTick) < 0))
            oldest = u.get();
    if (!oldest) return false;
    RemoveUpload(oldest);
    return true;
}

bool TTaskManager::ServeFromDownload(TUpTask& upload, const std::vector<int32_t>& indices, uint32_t peerIp,
                                     uint16_t peerPort, const TSendRawDatagram& send) {
    upload.PeerIp = peerIp;
    upload.PeerPort = peerPort;
    // Found under the list's lock; its blocks are read under its own lock alone, after the list's. The
    // reference is parked: none is freed under the upload list's lock.
    TParkOnExit parked{*this, {}};
    std::shared_ptr<TDownTask> task =
        parked.Keep(SHA1DigestIsZero(upload.ContentHash) ? nullptr : FindTaskByHash(upload.ContentHash));
    if (!task) return false;
    int64_t blocks = 0;
    {
        TTaskHold hold(*task);
        blocks = task->Storage().Layout().Blocks;
    }
    std::lock_guard uploadGuard(upload.Lock);
    const TBlockHead head{upload.DatagramHash(), SessionIdentity().UserId, upload.Kind};
    // Only blocks that reached the disk, of segments whose check passed.
    auto read = [&](int64_t index, uint8_t* out) -> int32_t {
        TTaskHold hold(*task);
        TFileManager& storage = task->Storage();
        const TFileLayout& layout = storage.Layout();
        const int32_t block = int32_t(index);
        const int32_t length = BlockLengthOf(layout.FileSize, index);
        if (length <= 0 || !storage.IsBlockOnDisk(block) ||
            !storage.IsSegmentVerified(layout.SegmentOfBlock(block)))
            return 0;
        if (storage.ReadData(out, length, layout.BlockOffset(block)) != length) return 0;
        upload.CountServed(length);
        return length;
    };
    return ServeBlockList(indices, blocks, head, read, peerIp, peerPort, send);
}

}  // namespace sorrel
