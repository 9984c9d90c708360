// The hand-off block "SorrelMappingFile": a per-user POSIX shared-memory object of 131074 bytes, mode
// 0600, through which a browser-side writer hands links to the running client.
//
//   offset 0  4 bytes  window handle (the client's pid here), written by the client
//   offset 4  1 byte   kind: 0 nothing waiting, 1 one task, 2 a batch
//   offset 5  1 byte   delivery: 0 the second stage is posted, 1 it is sent
//   offset 6  4 bytes  payload length, signed
//   offset 10          payload, at most 131064 bytes, in command-stream encoding
//
// Everything read from the block is outside input: the payload is read by its stored length (never by
// the block's size) and a length outside 1..131064 means nothing waits. An object that is not this
// user's or not of the block's size is not used. Not thread-safe: the window thread owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/FTPTypes.h"

namespace sorrel {

inline constexpr size_t kSharedTaskBlockSize = 131074;
inline constexpr int32_t kSharedTaskPayloadMax = 131064;
inline constexpr size_t kSharedTaskPayloadOffset = 10;

// "/SorrelMappingFile-<uid>", or $SORREL_SHM_NAME when set (tests keep their blocks apart).
std::string SharedTaskBlockName();

class TSharedTaskMemory {
public:
    TSharedTaskMemory() = default;
    ~TSharedTaskMemory();
    TSharedTaskMemory(const TSharedTaskMemory&) = delete;
    TSharedTaskMemory& operator=(const TSharedTaskMemory&) = delete;

    // Opens the block, or creates it filled with zeros. False when neither works.
    bool Open(const std::string& name = SharedTaskBlockName());
    void Close();
    // Closes the block and removes the object, at the clean end of the client that owns it; writers
    // that still hold it keep their mapping.
    void Remove();
    bool Exists() const { return view_ != nullptr; }

    uint32_t WindowHandle() const;
    void SetWindowHandle(uint32_t handle);
    uint8_t Kind() const;
    void SetKind(uint8_t kind);
    uint8_t Delivery() const;
    int32_t PayloadLength() const;
    // A hand-off waits: kind not 0 and a payload length in 1..131064.
    bool HasWaitingTask() const;
    // The whole block, copied.
    std::vector<uint8_t> Copy() const;
    // The mapped bytes (for a writer).
    uint8_t* Data() { return view_; }

private:
    uint8_t* view_ = nullptr;
    std::string name_;  // the object opened, for Remove
};

// What a copied block holds.
struct TSharedBatch {
    std::string PageUrl;
    std::vector<std::pair<std::string, std::string>> Links;  // address, text
};

// True when a copy's stored payload length is in 1..131064 (and the copy is a whole block).
bool SharedPayloadUsable(const std::vector<uint8_t>& copy);
// Kind 1: the task's fields; nothing when the payload does not hold them all.
std::optional<TDownTaskParam> DecodeSharedTask(const std::vector<uint8_t>& copy);
// Kind 2: the page address and the pairs; nothing when the payload ends early.
std::optional<TSharedBatch> DecodeSharedBatch(const std::vector<uint8_t>& copy);
// The SHA-1 text of a hand-off: 40 hexadecimal digits, else the zero hash.
TSHA1Digest SharedTaskHash(const std::string& text);

// The writer's side, for the block's outside writers and the tests: fills the payload and then the
// length, kind and delivery fields. False when the payload does not fit.
bool WriteSharedPayload(uint8_t* block, uint8_t kind, uint8_t delivery, const std::string& payload);
// A kind-1 payload from a task's fields (SHA-1 as text).
std::string EncodeSharedTask(const TDownTaskParam& param, const std::string& sha1Text);
std::string EncodeSharedBatch(const TSharedBatch& batch);

}  // namespace sorrel
