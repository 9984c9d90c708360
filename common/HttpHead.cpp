/*
 * Turns the raw bytes of an HTTP answer into parsed parts. FindHeadEnd finds where the head stops.
 * ParseResponseHead then splits the head into lines, reads the status and copies named fields into
 * TResponseHeaderInfo, and the Content-Length and Content-Range helpers derive sizes from those
 * lines. IsInterimHead and ParseResponseHead read the status from the same fixed columns of the
 * raw head. THttpChunkDecoder decodes a chunked body and keeps its position between Feed calls in
 * line_, left_, inData_ and skipLine_, so the input may be split at any byte.
 */
#include "common/HttpHead.h"

#include <algorithm>
#include <charconv>

#include "common/Utf8Text.h"
#include "platform/CodePage.h"
#include "platform/Text.h"

namespace sorrel {

namespace {

// Longest chunk size line accepted; a longer one marks the body malformed instead of letting line_
// grow without bound.
constexpr size_t kChunkLineLimit = 4096;

std::string HeaderText(std::string_view bytes) {
    return IsUtf8Text(bytes) ? std::string(bytes) : AnsiToUtf8(bytes);
}

// The Content-Length of the head: none, one value, or an error when values disagree. A line may carry a
// list ("5, 5"), which counts as one value when all its members are equal.
bool ReadContentLength(const std::vector<std::string>& lines, TResponseHeaderInfo& response,
                       std::string& error) {
    bool have = false;
    int64_t length = 0;
    for (const std::string& value : HeaderValues(lines, "Content-Length")) {
        size_t at = 0;
        // The <= lets the member after the last comma, or the whole value when there is no comma,
        // be read. For "5, 5" the members "5" and " 5" both give 5; "5, 6" returns false.
        while (at <= value.size()) {
            const size_t comma = std::min(value.find(',', at), value.size());
            int64_t one = 0;
            // Members that do not parse (empty, signed, not digits) are skipped rather than
            // treated as errors, so a line made only of them leaves HasContentLength false.
            if (ParseHttpInt64(std::string_view(value).substr(at, comma - at), one)) {
                if (have && one != length) {
                    error = "The server sent two different lengths for the same answer.";
                    return false;
                }
                have = true;
                length = one;
            }
            at = comma + 1;
        }
    }
    response.HasContentLength = have;
    response.ContentLength = have ? length : 0;
    return true;
}

// The status code of characters 10 to 12 of the head; 0 when they are not a number.
int HeadStatus(std::string_view head) {
    int status = 0;
    if (head.size() < 12) return 0;
    // Reads offsets 9 to 11, right after "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200; the version
    // text itself is not checked.
    auto [ptr, ec] = std::from_chars(head.data() + 9, head.data() + 12, status);
    // ptr must reach offset 12, so "20 " or "2xx" gives 0; from_chars accepts a leading minus,
    // hence the sign test.
    if (ec != std::errc() || ptr != head.data() + 12 || status < 0) return 0;
    return status;
}

}  // namespace

bool IsInterimHead(std::string_view head) {
    const int status = HeadStatus(head);
    return status >= 100 && status <= 199 && status != 101;
}

size_t FindHeadEnd(std::string_view bytes, size_t from) {
    for (size_t i = from; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') continue;
        // For "...\r\n\r\n" the first LF is followed by CR LF, and the result is the offset just
        // past the last LF.
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
    }
    return std::string_view::npos;
}

bool ParseHttpInt64(std::string_view text, int64_t& value) {
    const std::string t = TrimBlanks(text);
    // from_chars would accept a minus sign, and the value must be 0 or more, so both signs are
    // refused outright.
    if (t.empty() || t[0] == '-' || t[0] == '+') return false;
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(t.data(), end, value);
    // Overflow makes from_chars report an error, and trailing text leaves ptr short of end; both
    // give false.
    return ec == std::errc() && ptr == end;
}

bool ParseContentRange(std::string_view text, TContentRange& range) {
    range = TContentRange{};
    std::string t = TrimBlanks(text);
    if (AsciiLower(t.substr(0, 6)) != "bytes ") return false;
    t = TrimBlanks(t.substr(6));
    const size_t slash = t.find('/');
    if (slash == std::string::npos) return false;
    const std::string part = TrimBlanks(t.substr(0, slash)), total = TrimBlanks(t.substr(slash + 1));
    TContentRange r;
    // A "*" total leaves Total at -1, meaning unknown.
    if (total != "*" && !ParseHttpInt64(total, r.Total)) return false;
    if (part == "*") {
        // Only an unsatisfied range has no part, and it must give the total.
        if (r.Total < 0) return false;
        range = r;
        return true;
    }
    const size_t dash = part.find('-');
    // For "bytes 0-99/1000" this gives Start 0, End 99 and Total 1000, so Length is 100. "0--5"
    // fails because ParseHttpInt64 refuses the sign.
    if (dash == std::string::npos || !ParseHttpInt64(std::string_view(part).substr(0, dash), r.Start) ||
        !ParseHttpInt64(std::string_view(part).substr(dash + 1), r.End))
        return false;
    // End - Start + 1 must fit: End below the maximum, and inside a known total.
    if (r.End < r.Start || r.End == INT64_MAX || (r.Total >= 0 && r.End >= r.Total)) return false;
    range = r;
    return true;
}

std::vector<std::string> HeaderValues(const std::vector<std::string>& lines, std::string_view name) {
    const std::string want = AsciiLower(name);
    std::vector<std::string> values;
    // Index 0 is skipped because ParseResponseHead stores the status line there.
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t colon = line.find(':');
        if (colon != std::string::npos && AsciiLower(TrimBlanks(line.substr(0, colon))) == want)
            values.push_back(TrimBlanks(line.substr(colon + 1)));
    }
    return values;
}

int ParseResponseHead(std::string_view head, TResponseHeaderInfo& response, std::string& error) {
    // Cleared first, so fields missing from this head do not survive from an earlier head parsed
    // into the same object.
    response.Clear();
    error.clear();
    size_t start = 0;
    while (start < head.size()) {
        size_t nl = head.find('\n', start);
        if (nl == std::string_view::npos) nl = head.size();
        std::string_view line = head.substr(start, nl - start);
        // Strips the CR of a CR LF ending; empty lines, the one that ends the head included, are
        // then skipped.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = nl + 1;
        if (line.empty()) continue;
        if (line.front() == ' ' || line.front() == '\t') {
            // The continuation of a folded header; one right after the status line continues no header
            // and is dropped.
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            // Header[0] is the status line, so a size above 1 means there is a real header line to
            // extend: "A: x" followed by " y" becomes "A: x y".
            if (response.Header.size() > 1) response.Header.back() += " " + HeaderText(line);
            continue;
        }
        response.Header.push_back(HeaderText(line));
    }
    // Taken from the raw head rather than Header[0], so the same columns are read as in
    // IsInterimHead.
    const int status = HeadStatus(head);
    if (status == 0) {
        error = "The server's answer is not an HTTP answer.";
        return 0;
    }
    // Only the first of repeated lines fills each named field; the full list stays in Header.
    auto field = [&](const char* name) {
        const auto values = HeaderValues(response.Header, name);
        return values.empty() ? std::string() : values.front();
    };
    response.Date = field("Date");
    response.Server = field("Server");
    response.Location = field("Location");
    response.Connection = field("Connection");
    response.ContentType = field("Content-Type");
    response.X_Powered_By = field("X-Powered-By");
    response.LastModified = field("Last-Modified");
    response.ETag = field("ETag");
    response.AcceptRanges = field("Accept-Ranges");
    response.ContentRange = field("Content-Range");
    response.ContentEncoding = field("Content-Encoding");
    response.TransferEncoding = field("Transfer-Encoding");
    response.ContentDisposition = field("Content-Disposition");
    if (!ReadContentLength(response.Header, response, error)) return 0;
    if (status == 200) {
        response.FileTotalSize = response.ContentLength;
    } else if (status == 206 || status == 416) {
        // The total is read on its own: a part past it still tells how large the file is.
        const size_t slash = response.ContentRange.find('/');
        int64_t total = 0;
        // For "bytes 0-99/1000" this gives 1000; a "*" total fails to parse and leaves
        // FileTotalSize at 0.
        if (slash != std::string::npos && ParseHttpInt64(response.ContentRange.substr(slash + 1), total))
            response.FileTotalSize = total;
    }
    return status;
}

std::string IfRangeValidator(const TResponseHeaderInfo& response) {
    // A strong tag is a quoted string; a weak one begins W/ and one of any other form is not trusted.
    const std::string& tag = response.ETag;
    // Only the quote test decides strength: W/"x" ends with a quote but does not start with one.
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') return tag;
    return response.LastModified;
}

THttpChunkDecoder::State THttpChunkDecoder::Feed(std::string_view in, std::string& out) {
    size_t i = 0;
    // Stops as soon as the body ends or turns malformed; the rest of the input is not looked at.
    while (i < in.size() && state_ == State::Reading) {
        if (inData_) {
            // Copies as much of the current chunk as this piece holds; left_ carries the remainder
            // to the next call.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - i));
            out.append(in.data() + i, n);
            i += n;
            left_ -= n;
            // The data is followed by a line ending, which skipLine_ discards up to its LF.
            if (left_ == 0) {
                inData_ = false;
                skipLine_ = true;
            }
            continue;
        }
        const char c = in[i++];
        if (c != '\n') {
            if (!skipLine_) line_ += c;
            if (line_.size() > kChunkLineLimit) state_ = State::Malformed;
            continue;
        }
        if (skipLine_) {
            skipLine_ = false;
            continue;
        }
        // For "5\nhello\n0\n" the line "5" starts a 5-byte chunk, "hello" is appended, its LF is
        // skipped, and the line "0" sets Done.
        StartChunk();
    }
    return state_;
}

void THttpChunkDecoder::StartChunk() {
    // Cuts off any extension at ';' and trims the rest, so "1a;name=v" is read as 0x1a, which is
    // 26 bytes.
    const std::string size = TrimBlanks(std::string_view(line_).substr(0, line_.find(';')));
    line_.clear();
    uint64_t value = 0;
    const char* end = size.data() + size.size();
    auto [ptr, ec] = std::from_chars(size.data(), end, value, 16);
    // An empty size, a non-hex character or a value beyond 64 bits marks the body malformed.
    if (ec != std::errc() || ptr != end || size.empty()) {
        state_ = State::Malformed;
        return;
    }
    // A zero-size chunk ends the body; any trailer lines after it are never read.
    if (value == 0) {
        state_ = State::Done;
        return;
    }
    left_ = value;
    inData_ = true;
}

}  // namespace sorrel
