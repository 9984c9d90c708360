/*
 * Maps one fixed-size POSIX shared-memory block per user and keeps one waiting task in it. The
 * block holds a 4-byte little-endian window handle, a kind byte at 4, a delivery byte at 5, and a
 * 4-byte little-endian payload length at 6, with the payload at kSharedTaskPayloadOffset. Writers
 * encode a single task or a batch of links with TCmdStream and store it through
 * WriteSharedPayload. Readers take a Copy of the whole block and decode that, so decoding never
 * reads the live view. A zero kind or an out-of-range length means nothing is waiting.
 */
#include "client/ui/SharedTaskMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/ByteOrder.h"
#include "common/CmdStreamClass.h"

namespace sorrel {
namespace {

// A text of the command stream, only when all of it is there.
bool readText(TCmdStream& stream, std::string& text) {
    // A text is a 2-byte length followed by its bytes. The length is read, checked against what
    // remains, and stepped back over, so ReadString never runs past the end. With 5 bytes left,
    // for example, lengths up to 3 pass.
    if (stream.Remaining() < 2) return false;
    const uint16_t length = stream.ReadWord();
    if (stream.Remaining() < length) return false;
    stream.Seek(-2, 1);
    text = stream.ReadString();
    return true;
}

TCmdStream payloadStream(const std::vector<uint8_t>& copy) {
    TCmdStream stream;
    // The stream's length is the copy's payload length at byte 6, which SharedPayloadUsable has
    // already bounded.
    stream.SetReadBuffer(copy.data() + kSharedTaskPayloadOffset,
                         static_cast<int32_t>(GetLE(copy.data() + 6, 4)));
    return stream;
}

}  // namespace

std::string SharedTaskBlockName() {
    // An override is taken only when it starts with '/'; otherwise the name carries the real user
    // id.
    const char* name = std::getenv("SORREL_SHM_NAME");
    if (name != nullptr && name[0] == '/') return name;
    return "/SorrelMappingFile-" + std::to_string(::getuid());
}

TSharedTaskMemory::~TSharedTaskMemory() {
    Close();
}

bool TSharedTaskMemory::Open(const std::string& name) {
    Close();
    bool created = true;
    // O_EXCL tells whether this call created the object; on EEXIST the existing one is opened
    // instead.
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) return false;
    struct stat info {};
    // An object owned by any user other than the effective one is refused.
    bool usable = ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid();
    // A new object is sized (and so zero-filled) here; a writer that created it first sized it too.
    if (usable && (created || info.st_size == 0))
        usable = ::ftruncate(fd, static_cast<off_t>(kSharedTaskBlockSize)) == 0;
    else if (usable)
        usable = info.st_size == static_cast<off_t>(kSharedTaskBlockSize);
    if (usable) {
        void* view = ::mmap(nullptr, kSharedTaskBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view != MAP_FAILED) view_ = static_cast<uint8_t*>(view);
    }
    ::close(fd);
    // The name is kept for Remove; Close leaves it in place.
    if (view_ != nullptr) name_ = name;
    return view_ != nullptr;
}

void TSharedTaskMemory::Close() {
    if (view_ != nullptr) ::munmap(view_, kSharedTaskBlockSize);
    view_ = nullptr;
}

void TSharedTaskMemory::Remove() {
    // Acts only while mapped: it unmaps, then unlinks the name, so the next Open creates a fresh,
    // zero-filled object.
    if (view_ == nullptr) return;
    Close();
    ::shm_unlink(name_.c_str());
}

uint32_t TSharedTaskMemory::WindowHandle() const {
    return view_ ? static_cast<uint32_t>(GetLE(view_, 4)) : 0;
}

void TSharedTaskMemory::SetWindowHandle(uint32_t handle) {
    if (view_) PutLE(view_, handle, 4);
}

uint8_t TSharedTaskMemory::Kind() const {
    return view_ ? view_[4] : 0;
}

void TSharedTaskMemory::SetKind(uint8_t kind) {
    if (view_) view_[4] = kind;
}

uint8_t TSharedTaskMemory::Delivery() const {
    return view_ ? view_[5] : 0;
}

int32_t TSharedTaskMemory::PayloadLength() const {
    return view_ ? static_cast<int32_t>(GetLE(view_ + 6, 4)) : 0;
}

bool TSharedTaskMemory::HasWaitingTask() const {
    const int32_t length = PayloadLength();
    // Kind 1 with length 0, or with a length above kSharedTaskPayloadMax, is not waiting.
    return Kind() != 0 && length > 0 && length <= kSharedTaskPayloadMax;
}

std::vector<uint8_t> TSharedTaskMemory::Copy() const {
    if (!view_) return {};
    return std::vector<uint8_t>(view_, view_ + kSharedTaskBlockSize);
}

bool SharedPayloadUsable(const std::vector<uint8_t>& copy) {
    if (copy.size() != kSharedTaskBlockSize) return false;
    const int32_t length = static_cast<int32_t>(GetLE(copy.data() + 6, 4));
    return length > 0 && length <= kSharedTaskPayloadMax;
}

TSHA1Digest SharedTaskHash(const std::string& text) {
    TSHA1Digest digest{};
    // Text that is not a hex SHA-1 yields a zero-filled digest, not a half-parsed one.
    if (!HexToSHA1Digest(text, digest)) digest.fill(0);
    return digest;
}

std::optional<TDownTaskParam> DecodeSharedTask(const std::vector<uint8_t>& copy) {
    if (!SharedPayloadUsable(copy)) return std::nullopt;
    TCmdStream stream = payloadStream(copy);
    TDownTaskParam param;
    std::string sha1;
    // Field order must match EncodeSharedTask: six texts, then an 8-byte size. Any text cut short
    // rejects the whole task.
    if (!readText(stream, param.MainUrl) || !readText(stream, param.LinkTitle) ||
        !readText(stream, param.RefererUrl) || !readText(stream, param.FileName) || !readText(stream, sha1) ||
        !readText(stream, param.ExtraInfo) || stream.Remaining() < 8)
        return std::nullopt;
    param.FileSize = stream.ReadInt64();
    param.SHA1Hash = SharedTaskHash(sha1);
    return param;
}

std::optional<TSharedBatch> DecodeSharedBatch(const std::vector<uint8_t>& copy) {
    if (!SharedPayloadUsable(copy)) return std::nullopt;
    TCmdStream stream = payloadStream(copy);
    TSharedBatch batch;
    if (!readText(stream, batch.PageUrl) || stream.Remaining() < 2) return std::nullopt;
    // A count of up to 65535 links, each of which must be whole for the batch to decode.
    const uint16_t count = stream.ReadWord();
    for (uint16_t i = 0; i < count; ++i) {
        std::pair<std::string, std::string> link;
        if (!readText(stream, link.first) || !readText(stream, link.second)) return std::nullopt;
        batch.Links.push_back(std::move(link));
    }
    return batch;
}

bool WriteSharedPayload(uint8_t* block, uint8_t kind, uint8_t delivery, const std::string& payload) {
    // Payload and length are written first; the kind byte that HasWaitingTask checks comes last.
    if (payload.size() > static_cast<size_t>(kSharedTaskPayloadMax)) return false;
    std::memcpy(block + kSharedTaskPayloadOffset, payload.data(), payload.size());
    PutLE(block + 6, payload.size(), 4);
    block[5] = delivery;
    block[4] = kind;
    return true;
}

std::string EncodeSharedTask(const TDownTaskParam& param, const std::string& sha1Text) {
    // Written into a buffer of the largest payload size, then cut to the bytes the stream used, so
    // WriteSharedPayload's size check passes.
    std::string buffer(kSharedTaskPayloadMax, '\0');
    TCmdStream stream;
    stream.SetWriteBuffer(buffer.data(), static_cast<int32_t>(buffer.size()));
    for (const std::string* text :
         {&param.MainUrl, &param.LinkTitle, &param.RefererUrl, &param.FileName, &sha1Text, &param.ExtraInfo})
        stream.WriteString(*text);
    stream.WriteInt64(param.FileSize);
    buffer.resize(static_cast<size_t>(stream.Size()));
    return buffer;
}

std::string EncodeSharedBatch(const TSharedBatch& batch) {
    std::string buffer(kSharedTaskPayloadMax, '\0');
    TCmdStream stream;
    stream.SetWriteBuffer(buffer.data(), static_cast<int32_t>(buffer.size()));
    stream.WriteString(batch.PageUrl);
    stream.WriteWord(static_cast<uint16_t>(batch.Links.size()));
    for (const auto& [url, text] : batch.Links) {
        stream.WriteString(url);
        stream.WriteString(text);
    }
    // The result holds the page text, a 2-byte count, then each url and text in order, as
    // DecodeSharedBatch reads them.
    buffer.resize(static_cast<size_t>(stream.Size()));
    return buffer;
}

}  // namespace sorrel
