// One upload: the shared file's read-ahead and the block datagrams that carry its blocks.
#include "service/peers/UpTaskClass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/ByteOrder.h"
#include "common/Encrypt.h"
#include "platform/Tick.h"
#include "service/peers/PeerMessages.h"

namespace sorrel {

namespace {

// Opened without blocking (a named pipe put in the list must not hold a work thread) and kept only
// when it is a regular file.
TUniqueFd openForReading(const std::string& path) {
    TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!fd || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return TUniqueFd();
    return fd;
}

// Reads until count bytes or the end of the file: the bytes read, -1 on an error.
int64_t readAt(int fd, uint8_t* out, int64_t count, int64_t position) {
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, out + done, size_t(count - done), off_t(position + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done > 0 ? done : -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

std::string fileNamePart(const std::string& path) {
    const size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

bool ServeBlockList(const std::vector<int32_t>& indices, int64_t blockCount, const TBlockHead& head,
                    const TReadBlockFn& read, uint32_t ip, uint16_t port, const TSendRawDatagram& send) {
    // The block is read straight into the datagram: nothing is copied or allocated per block.
    uint8_t datagram[kBlockDatagramHead + kBlockDataMax];
    datagram[0] = 2;
    std::memcpy(datagram + 5, head.Hash.data(), head.Hash.size());
    PutLE(datagram + 25, head.UserId, 4);
    datagram[29] = head.Kind;
    for (const int32_t index : indices) {
        if (index < 0 || index >= blockCount) return false;
        int32_t length = read(index, datagram + kBlockDatagramHead);
        if (length < 0 || length > kBlockDataMax) length = 0;
        PutLE(datagram + 30, uint32_t(length > 0 ? index : -1), 4);
        PutLE(datagram + 34, uint16_t(length), 2);
        const int32_t total = kBlockDatagramHead + length;
        PutLE(datagram + 1, CalcCRC32(datagram + 5, total - 5), 4);
        send(ip, port, datagram, total);
    }
    return true;
}

TUpTask::TUpTask(bool runningDownload, uint8_t natType, uint32_t peerUserId, const TSHA1Digest& contentHash,
                 int64_t fileSize, std::string path, int32_t readAheadKb)
    : PeerUserId(peerUserId),
      PeerNatType(natType),
      CreateTick(GetTickCount()),
      FilePath(std::move(path)),
      ContentHash(contentHash),
      FileSize(fileSize),
      RunningDownload(runningDownload),
      LastActivity(CreateTick + kFirstGraceMs) {
    if (runningDownload) return;
    file_ = openForReading(FilePath);
    buffer_.resize(size_t(std::max(readAheadKb, 1)) * kBlockDataMax);
}

int64_t TUpTask::BlockCount() const {
    return FileSize <= 0 ? 0 : (FileSize - 1) / kBlockDataMax + 1;
}

TSHA1Digest TUpTask::DatagramHash() const {
    if (Kind != 2) return ContentHash;
    TSHA1Digest digest{};
    SHA1OfText(RequestedName.empty() ? fileNamePart(FilePath) : RequestedName, digest);
    return digest;
}

int32_t TUpTask::ReadBlock(int64_t index, uint8_t* out) {
    const int32_t length = BlockLengthOf(FileSize, index);
    if (length <= 0 || !file_) return 0;
    const int64_t held = (bufferBytes_ + kBlockDataMax - 1) / kBlockDataMax;
    if (bufferFirst_ < 0 || index < bufferFirst_ || index >= bufferFirst_ + held) {
        ++fileReads_;
        const int64_t n = readAt(file_.Get(), buffer_.data(), int64_t(buffer_.size()), index * kBlockDataMax);
        bufferFirst_ = n > 0 ? index : -1;
        bufferBytes_ = std::max<int64_t>(n, 0);
        if (bufferFirst_ < 0) return 0;
    }
    const int64_t at = (index - bufferFirst_) * kBlockDataMax;
    // A file cut shorter since it was shared has no whole block here: not available.
    if (bufferBytes_ - at < length) return 0;
    std::memcpy(out, buffer_.data() + at, size_t(length));
    CountServed(length);
    return length;
}

bool TUpTask::ServeBlocks(const std::vector<int32_t>& indices, uint32_t ownUserId, uint32_t peerIp,
                          uint16_t peerPort, const TSendRawDatagram& send) {
    PeerIp = peerIp;
    PeerPort = peerPort;
    std::lock_guard guard(Lock);
    const TBlockHead head{DatagramHash(), ownUserId, Kind};
    return ServeBlockList(
        indices, BlockCount(), head, [this](int64_t index, uint8_t* out) { return ReadBlock(index, out); },
        peerIp, peerPort, send);
}

void TUpTask::CountServed(int32_t length) {
    if (length <= 0) return;
    LastActivity = GetTickCount();
    BytesServed += length;
}

TUpTaskInfo TUpTask::GetInfo(uint32_t nowTick) const {
    TUpTaskInfo info;
    info.FileName = fileNamePart(FilePath);
    info.FileSize = FileSize;
    info.PeerUserId = PeerUserId;
    info.NatType = PeerNatType;
    info.BytesServed = BytesServed.load();
    info.Kind = Kind;
    info.RunningDownload = RunningDownload;
    // Tenths of a second since creation: none yet gives no speed rather than a division by zero.
    const int64_t tenths = int64_t(nowTick - CreateTick) / 100;
    info.Speed = tenths > 0 ? info.BytesServed * 10 / tenths : 0;
    if (info.Speed > 0)
        info.RemainingSeconds = std::max<int64_t>(FileSize - info.BytesServed, 0) / info.Speed;
    return info;
}

}  // namespace sorrel
