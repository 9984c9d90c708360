// The socket-free parts of reading an HTTP answer: where the head ends, the head parsed into
// TResponseHeaderInfo, Content-Range values and the chunked body decoder. They take bytes as they
// arrive, in pieces of any size, and never read past what they were given; all numbers are checked
// for overflow. Nothing here keeps shared state: any thread may use them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorrel {

class TResponseHeaderInfo {
public:
    void Clear() { *this = TResponseHeaderInfo{}; }

    std::vector<std::string> Header;
    int64_t ContentLength = 0;
    int64_t FileTotalSize = 0;
    std::string Date, Server, Location, SetCookie, Connection, ContentType, AcceptRanges, X_Powered_By,
        LastModified, ContentRange, ContentEncoding, TransferEncoding, ContentDisposition, ETag;
    bool HasContentLength = false;  // a "Content-Length: 0" is not a missing one
};

// The offset just past the empty line that ends the head at the start of `bytes` (lines end in LF or
// CR LF), or npos while it has not all arrived. `from` lets a caller rescan only what is new: pass the
// previous size minus 3.
size_t FindHeadEnd(std::string_view bytes, size_t from = 0);

// Parses a whole head (status line, header lines, the empty line) into `response`. Header values that
// are valid UTF-8 are kept as they are, others are read in the ANSI code page; a folded line (one that
// begins with a blank or tab) is joined to the line before it by one blank. Returns the status code;
// 0 when the head is not a usable answer, with `error` saying why in words for a user.
int ParseResponseHead(std::string_view head, TResponseHeaderInfo& response, std::string& error);

// True for the head of an interim answer (1xx, "100 Continue", "103 Early Hints"...), which the final
// answer follows on the same connection. 101 is no interim answer: it switches protocols, which is
// never asked for, and so ends the exchange as any other unusable status.
bool IsInterimHead(std::string_view head);

// The trimmed values of every line of the head whose name is `name`, ignoring case, in order. The first
// line (the status line) is not a header.
std::vector<std::string> HeaderValues(const std::vector<std::string>& lines, std::string_view name);

// A Content-Range value, "bytes S-E/T", "bytes S-E/*" or "bytes */T". Unknown parts are -1.
struct TContentRange {
    int64_t Start = -1;
    int64_t End = -1;
    int64_t Total = -1;
    // Bytes in the part (End - Start + 1); 0 when there is no part.
    int64_t Length() const { return Start < 0 ? 0 : End - Start + 1; }
};
// False when the text is not of those forms or its numbers do not fit together (end before start, end
// at or past the total, a number beyond the signed 64-bit range).
bool ParseContentRange(std::string_view text, TContentRange& range);

// What an If-Range line may name to tie a range to this answer's version of the file: its ETag when
// strong, else its Last-Modified (a weak ETag cannot vouch for bytes); empty when it has neither.
std::string IfRangeValidator(const TResponseHeaderInfo& response);

// A decimal number of 0 or more that fits in 64 signed bits, blanks around it allowed.
bool ParseHttpInt64(std::string_view text, int64_t& value);

// Takes a chunked body apart as it arrives: each chunk is a hexadecimal size line (extensions after
// ";" ignored) ended by LF or CR LF, its bytes and a line end; a size of 0 ends the body.
class THttpChunkDecoder {
public:
    enum class State { Reading, Done, Malformed };
    // Appends the data bytes found in `in` to `out`. Bytes after the end of the body are ignored.
    State Feed(std::string_view in, std::string& out);
    State state() const { return state_; }

private:
    void StartChunk();

    std::string line_;
    uint64_t left_ = 0;
    bool inData_ = false;
    bool skipLine_ = false;
    State state_ = State::Reading;
};

}  // namespace sorrel
