// Peer messages and server look-up answers from anyone on the network, fed to every decoder. A message
// taken is read only inside its bytes, and it means one thing: encoding what was decoded gives a message
// that decodes again, and encoding that gives the same bytes (names pass the code page once, so the
// first round may change them; the second may not).
#include <cstdint>
#include <cstring>

#include "FuzzCheck.h"
#include "service/peers/PeerMessages.h"

using namespace sorrel;

namespace {

template <typename Message, typename Decode, typename Encode>
void roundTrip(const uint8_t* data, int64_t size, Decode decode, Encode encode) {
    Message first;
    if (!decode(data, size, first)) return;
    const TBytes once = encode(first);
    Message second;
    FUZZ_CHECK(decode(once.data(), static_cast<int64_t>(once.size()), second));
    const TBytes twice = encode(second);
    FUZZ_CHECK(twice == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto n = static_cast<int64_t>(size);
    const uint16_t code = PeerCommandCode(data, n);
    PeerCommandMinLength(code);

    const bool shortForm = code == CMD_QUERY_FILE_SHORT;
    roundTrip<TQueryFileRelayed>(data, n, DecodeQueryFileRelayed, [&](const TQueryFileRelayed& m) {
        return EncodeQueryFileRelayed(m, shortForm);
    });
    roundTrip<TQueryFile>(data, n, DecodeQueryFile, EncodeQueryFile);
    roundTrip<TQueryFileReply>(data, n, DecodeQueryFileReply, EncodeQueryFileReply);
    roundTrip<TRequestBlocks>(data, n, DecodeRequestBlocks, EncodeRequestBlocks);
    roundTrip<TFindPeers>(data, n, DecodeFindPeers, EncodeFindPeers);
    // The receiver's own id comes from the input too, so entries naming it are met.
    uint32_t ownUserId = 0;
    if (size >= 8) std::memcpy(&ownUserId, data + size - 4, 4);
    roundTrip<TFindPeersReply>(
        data, n,
        [&](const uint8_t* d, int64_t l, TFindPeersReply& m) {
            return DecodeFindPeersReply(d, l, ownUserId, m);
        },
        EncodeFindPeersReply);
    roundTrip<TFindUrlsReply>(data, n, DecodeFindUrlsReply, EncodeFindUrlsReply);
    roundTrip<TFindFileByUrl>(data, n, DecodeFindFileByUrlReply, EncodeFindFileByUrlReply);
    roundTrip<TBitmapMessage>(data, n, DecodeGetBitmap,
                              [](const TBitmapMessage& m) { return EncodeGetBitmap(m.UserId, m.Hash); });
    roundTrip<TBitmapMessage>(data, n, DecodeBitmap, EncodeBitmap);
    roundTrip<TSegmentHashes>(data, n, DecodeSegmentHashes, EncodeSegmentHashes);

    // The block datagram's payload comes after the transport's 5-byte head.
    TBlockDatagram block;
    if (DecodeBlockPayload(data, n, block)) {
        FUZZ_CHECK(block.Data.size() <= size_t{kBlockDataMax});
        const TBytes whole = EncodeBlockDatagram(block);
        FUZZ_CHECK(whole.size() == size_t{kBlockDatagramHead} + block.Data.size());
        TBlockDatagram again;
        FUZZ_CHECK(DecodeBlockPayload(whole.data() + 5, static_cast<int64_t>(whole.size()) - 5, again));
        FUZZ_CHECK(EncodeBlockDatagram(again) == whole);
    }
    if (size >= 16) {
        int64_t fileSize;
        int64_t index;
        std::memcpy(&fileSize, data, 8);
        std::memcpy(&index, data + 8, 8);
        const int32_t length = BlockLengthOf(fileSize, index);
        FUZZ_CHECK(length >= 0 && length <= kBlockDataMax);
    }
    return 0;
}
