// Datagrams from anyone on the network, most of them sealed with a valid checksum first so the fuzzer
// gets past it, each from one of a few senders and at a tick that moves on. Each goes through the checksum
// and, when it is a framed fragment, the reassembly. A message handed out is whole: as long as its fragments
// say, and never more than the largest message.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzCheck.h"
#include "common/Encrypt.h"
#include "common/UDPReassembly.h"

using namespace sorrel;

namespace {

uint32_t readLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// The input, read in order: the start tick (4 bytes) and the time-out (2 bytes), then for each datagram
// a byte saying how it came (bits 0-1 the sender's address, bit 2 its port, bit 7 keep the checksum as
// given), its length (2 bytes), its bytes and the ticks that passed before it (2 bytes).
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    uint32_t Number(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes && at_ < size_; ++i)
            v |= uint32_t(data_[at_++]) << (8 * i);
        return v;
    }
    std::vector<uint8_t> Bytes(size_t n) {
        n = std::min(n, size_ - at_);
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    TUDPReassembly reassembly;
    uint32_t now = in.Number(4);  // near the wrap of the tick counter too
    const uint32_t timeout = in.Number(2);
    while (in.More()) {
        const uint8_t how = uint8_t(in.Number(1));
        std::vector<uint8_t> datagram = in.Bytes(std::min<uint32_t>(in.Number(2), 1300));
        now += in.Number(2);
        const uint32_t ip = 0x0100007Fu + (how & 3);
        const uint16_t port = uint16_t(2010 + ((how >> 2) & 1));
        const int32_t length = int32_t(datagram.size());
        if (length < 6) continue;
        if (!(how & 0x80)) {
            const uint32_t sum = EncryptPacket(datagram.data() + 6, length - 6);
            for (int i = 0; i < 4; ++i)
                datagram[size_t(2 + i)] = uint8_t(sum >> (8 * i));
        }
        if (datagram[0] == 2) {
            CalcCRC32(datagram.data() + 5, length - 5);
            continue;
        }
        if (datagram[0] != 1 || length < TUDPReassembly::kHeadSize ||
            !DecryptPacket(readLE32(datagram.data() + 2), datagram.data() + 6, length - 6))
            continue;
        std::unique_ptr<TUDPReassembly::TMessage> message;
        if (!reassembly.Add(datagram.data(), length, ip, port, now, timeout, message)) continue;
        FUZZ_CHECK(message && message->count >= 1 && message->count <= TUDPReassembly::kMaxFragments);
        FUZZ_CHECK(message->total > (message->count - 1) * TUDPReassembly::kFragmentSize &&
                   message->total <= message->count * TUDPReassembly::kFragmentSize);
        FUZZ_CHECK(message->ip == ip && message->port == port);
        FUZZ_CHECK(reassembly.Count() <= TUDPReassembly::kMaxPartials);
    }
    return 0;
}
