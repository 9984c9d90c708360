// Answers from any HTTP server: the head, its Content-Range and a chunked body. The input is cut
// where its head ends; the body is fed to the chunk decoder whole and again in pieces whose sizes
// come from the input, and both give the same bytes and state. Finding the head's end piece by
// piece gives the place found in one go.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "common/HttpHead.h"

using namespace sorrel;

namespace {

THttpChunkDecoder::State decodeWhole(std::string_view body, std::string& out) {
    THttpChunkDecoder decoder;
    return decoder.Feed(body, out);
}

// Pieces of 1 to 16 bytes, their sizes taken from the body's own bytes in turn.
THttpChunkDecoder::State decodeInPieces(std::string_view body, std::string& out) {
    THttpChunkDecoder decoder;
    THttpChunkDecoder::State state = decoder.state();
    for (size_t at = 0, turn = 0; at < body.size(); ++turn) {
        const size_t n = std::min<size_t>(1 + (uint8_t(body[turn % body.size()]) & 15), body.size() - at);
        state = decoder.Feed(body.substr(at, n), out);
        at += n;
    }
    return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const size_t end = FindHeadEnd(bytes);
    FUZZ_CHECK(end == std::string_view::npos || end <= size);
    // The head as it arrives, 7 bytes at a time.
    size_t found = std::string_view::npos;
    for (size_t have = 0; have < size && found == std::string_view::npos;) {
        const size_t before = have;
        have = std::min(size, have + 7);
        found = FindHeadEnd(bytes.substr(0, have), before >= 3 ? before - 3 : 0);
    }
    FUZZ_CHECK(found == end);

    const std::string_view head = bytes.substr(0, end == std::string_view::npos ? size : end);
    TResponseHeaderInfo response;
    std::string error;
    const int status = ParseResponseHead(head, response, error);
    FUZZ_CHECK(status == 0 ? !error.empty() : error.empty());
    if (status != 0) FUZZ_CHECK(!response.HasContentLength || response.ContentLength >= 0);
    TContentRange range;
    if (ParseContentRange(response.ContentRange, range) && range.Start >= 0)
        FUZZ_CHECK(range.End >= range.Start && range.Length() > 0 &&
                   (range.Total < 0 || range.End < range.Total));
    int64_t number = 0;
    if (ParseHttpInt64(head, number)) FUZZ_CHECK(number >= 0);

    const std::string_view body = end == std::string_view::npos ? bytes : bytes.substr(end);
    std::string whole, pieces;
    const auto wholeState = decodeWhole(body, whole);
    const auto piecesState = decodeInPieces(body, pieces);
    FUZZ_CHECK(wholeState == piecesState && whole == pieces);
    FUZZ_CHECK(whole.size() <= body.size());
    return 0;
}
