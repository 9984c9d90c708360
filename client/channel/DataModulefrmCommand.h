// TDMCommand and TDMReply: one command to the service as it goes out and one reply as the senders read
// it. Shared by the module's files (DataModulefrm.h maps them); nothing outside the module includes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/channel/DataModulefrm.h"
#include "common/ByteOrder.h"
#include "common/CmdStreamClass.h"
#include "platform/CodePage.h"

namespace sorrel {

// One command as it goes out: the head, then fields in order. A field that does not fit one message
// marks the command unusable, so a cut string never reaches the service.
class TDMCommand {
public:
    explicit TDMCommand(uint16_t code) : bytes_(TUDPClient::kMaxMessage) {
        stream_.SetWriteBuffer(bytes_.data(), static_cast<int32_t>(bytes_.size()));
        Word(code).Word(0);
    }
    TDMCommand& Byte(uint8_t v) { return check(stream_.WriteByte(v)); }
    TDMCommand& Word(uint16_t v) { return check(stream_.WriteWord(v)); }
    TDMCommand& DWord(uint32_t v) { return check(stream_.WriteDWord(v)); }
    TDMCommand& Integer(int32_t v) { return check(stream_.WriteInteger(v)); }
    TDMCommand& Int64(int64_t v) { return check(stream_.WriteInt64(v)); }
    TDMCommand& Bytes(const void* data, int32_t n) { return check(stream_.WriteBuffer(data, n)); }
    TDMCommand& Text(std::string_view utf8) {
        const std::string ansi = Utf8ToAnsi(utf8);
        if (ansi.size() > 0xFFFF ||
            static_cast<int64_t>(ansi.size()) + 2 > stream_.Capacity() - stream_.Size())
            return check(false);
        stream_.WriteAnsiString(ansi);
        return *this;
    }
    bool Ok() const { return ok_; }
    const uint8_t* Data() const { return bytes_.data(); }
    int32_t Length() const { return stream_.Size(); }

private:
    TDMCommand& check(bool written) {
        ok_ = ok_ && written;
        return *this;
    }

    std::vector<uint8_t> bytes_;
    TCmdStream stream_;
    bool ok_ = true;
};

// The reply of one request as the senders read it.
struct TDMReply {
    std::vector<uint8_t> Buffer = std::vector<uint8_t>(TDM::kReplyBufferSize);
    int32_t Length = 0;

    int32_t IntegerAt4(int32_t failure) const {
        return Length >= 8 ? static_cast<int32_t>(GetLE(Buffer.data() + 4, 4)) : failure;
    }
    std::string TextAt4() const {
        if (Length < 4) return {};
        TCmdStream stream;
        stream.SetReadBuffer(Buffer.data(), Length);
        stream.Seek(4, 0);
        return stream.ReadString();
    }
};

}  // namespace sorrel
