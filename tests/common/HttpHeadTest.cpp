/*
 * Checks the parts that read an HTTP response: the chunked-body decoder, finding where the head
 * ends, parsing the status line and header fields, choosing an If-Range validator, spotting
 * interim heads, and parsing Content-Range. The decoder and the head-end search are fed input cut
 * at every possible point, because reads can split the bytes anywhere and the result must not
 * depend on where. ParseResponseHead fills a TResponseHeaderInfo and returns the status code, or 0
 * with an error text. IfRangeValidator and the header helpers then read that struct.
 */
#include "common/HttpHead.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/CodePage.h"

namespace sorrel {
namespace {

// Feeds the body in two pieces cut at every position, and in single bytes; every way must give the same.
void ExpectDecodesAtEverySplit(const std::string& body, THttpChunkDecoder::State state,
                               const std::string& data) {
    // The cut runs up to and including the full size, so an empty first piece and an empty second
    // piece are both fed. Each cut gets a fresh decoder so no state carries over from one cut to
    // the next.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
        SCOPED_TRACE(cut);
        THttpChunkDecoder decoder;
        std::string out;
        decoder.Feed(std::string_view(body).substr(0, cut), out);
        decoder.Feed(std::string_view(body).substr(cut), out);
        EXPECT_EQ(decoder.state(), state);
        EXPECT_EQ(out, data);
    }
    THttpChunkDecoder decoder;
    std::string out;
    // One byte per call is the finest split. It checks that every partial size line, line end and
    // chunk boundary is carried across calls.
    for (char c : body)
        decoder.Feed(std::string_view(&c, 1), out);
    EXPECT_EQ(decoder.state(), state);
    EXPECT_EQ(out, data);
}

TEST(HttpChunks, DecodedTheSameWhereverTheBytesAreCut) {
    using S = THttpChunkDecoder::State;
    // Reading means more input is awaited. After Malformed, the data decoded before the error
    // stays in out. Bytes after the last chunk and its trailer are ignored. A size of 17 hex
    // digits, 1 followed by sixteen zeros, is 2^64 and does not fit. A size line that never ends
    // is refused rather than buffered without limit.
    struct Case {
        const char* what;
        std::string body;
        S state;
        std::string data;
    } cases[] = {
        {"sizes of different lengths", "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n123\r\n0\r\n\r\n", S::Done,
         "abcdefghijklmnopqrstuvwxyz123"},
        {"bare line feeds, extensions, trailer and bytes after the end",
         "5;name=v\nhello\n0\nX-Trailer: 1\n\nGARBAGE", S::Done, "hello"},
        {"upper-case size and blanks", " A \r\n0123456789\r\n0\r\n\r\n", S::Done, "0123456789"},
        {"data split across the size", "3\r\nab", S::Reading, "ab"},
        {"no last chunk yet", "2\r\nab\r\n", S::Reading, "ab"},
        {"size not hexadecimal", "2\r\nab\r\nzz\r\nmore", S::Malformed, "ab"},
        {"size beyond 64 bits", "10000000000000000\r\nab", S::Malformed, ""},
        {"empty size line", "\r\nab", S::Malformed, ""},
        {"size line without end", std::string(5000, '1'), S::Malformed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectDecodesAtEverySplit(c.body, c.state, c.data);
    }
}

TEST(HttpHead, EndFoundWhereverTheBytesAreCut) {
    const std::string answer = "HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody\r\n\r\n";
    const size_t end = answer.find("body");
    // The head ends just before "body". The later "\r\n\r\n" inside the body must never be taken
    // as the end.
    for (size_t cut = 0; cut <= answer.size(); ++cut) {
        const std::string_view seen = std::string_view(answer).substr(0, cut);
        const size_t found = FindHeadEnd(seen);
        EXPECT_EQ(found, cut >= end ? end : std::string_view::npos) << cut;
        // Bytes arriving one at a time, each time rescanning only from the previous size minus 3.
        const size_t previous = cut == 0 ? 0 : cut - 1;
        if (cut <= end) {
            // The second argument is where scanning resumes. Going back 3 bytes is enough because
            // the end mark is at most 4 bytes, and 3 of them may have come earlier. At cut == end,
            // previous is end - 1, and scanning starts at end - 4, where "\r\n\r\n" begins.
            EXPECT_EQ(FindHeadEnd(seen, previous >= 3 ? previous - 3 : 0), found) << cut;
        }
    }
    // Bare line feeds end the head too: 15 bytes of status line, "\n", "A: 1", "\n", "\n" gives
    // 22, the position just after the blank line.
    EXPECT_EQ(FindHeadEnd("HTTP/1.1 200 OK\nA: 1\n\nx"), 22u);
    // A mixed "\r\n\n" is also accepted: 15 + 2 + 1 = 18.
    EXPECT_EQ(FindHeadEnd("HTTP/1.1 200 OK\r\n\nx"), 18u);
}

TEST(HttpHead, FieldsStatusAndLengths) {
    TResponseHeaderInfo r;
    std::string error;
    // Field names match regardless of case, and X-Set-Cookie is not taken for Set-Cookie. The
    // total from Content-Range is copied into FileTotalSize.
    EXPECT_EQ(ParseResponseHead("HTTP/1.1 206 Partial Content\r\ncontent-range: bytes 10-19/100\r\n"
                                "Content-Length: 10\r\nX-Set-Cookie: no\r\nset-cookie: a=1\r\n"
                                "Set-Cookie: b=2; Path=/\r\n\r\n",
                                r, error),
              206);
    EXPECT_EQ(r.ContentRange, "bytes 10-19/100");
    EXPECT_EQ(r.FileTotalSize, 100);
    EXPECT_TRUE(r.HasContentLength);
    EXPECT_EQ(r.ContentLength, 10);
    // Repeated fields come back as separate values in the order they were received.
    EXPECT_EQ(HeaderValues(r.Header, "Set-Cookie"), (std::vector<std::string>{"a=1", "b=2; Path=/"}));

    // The same length twice is one length; two different ones are an error.
    EXPECT_EQ(
        ParseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5, 5\r\n\r\n", r, error),
        200);
    EXPECT_EQ(r.ContentLength, 5);
    EXPECT_EQ(
        ParseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", r, error), 0);
    EXPECT_NE(error.find("two different lengths"), std::string::npos);
    // Two different numbers in one field are refused just as two different fields are.
    EXPECT_EQ(ParseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 5, 7\r\n\r\n", r, error), 0);

    // A length that is no number, or beyond 64 bits, is no length.
    EXPECT_EQ(ParseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", r, error),
              200);
    // An unusable length makes the field count as absent, while the head itself is still accepted
    // with its status.
    EXPECT_FALSE(r.HasContentLength);
    EXPECT_EQ(ParseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", r, error), 200);
    EXPECT_FALSE(r.HasContentLength);

    // The size of a one-byte file from the refusal of bytes 1 to 2.
    EXPECT_EQ(
        ParseResponseHead("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1\r\n\r\n", r, error),
        416);
    EXPECT_EQ(r.FileTotalSize, 1);

    // Each is refused with a reason: a two-digit status, a non-digit status, no input, and no HTTP
    // version.
    for (const char* bad :
         {"HTTP/1.1 20\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n", "", "garbage garbage\r\n\r\n"}) {
        EXPECT_EQ(ParseResponseHead(bad, r, error), 0) << bad;
        EXPECT_FALSE(error.empty());
    }
}

// A range is tied to its version by a strong tag only; a weak or malformed one leaves the date.
TEST(HttpHead, IfRangeValidatorIsAStrongTagElseTheDate) {
    const std::string date = "Mon, 14 Dec 2026 10:00:00 GMT";
    const struct {
        const char* etag;
        const char* lastModified;
        std::string want;
    } cases[] = {
        {"\"5f-abc\"", date.c_str(), "\"5f-abc\""},
        {"W/\"5f-abc\"", date.c_str(), date},
        {"5f-abc", date.c_str(), date},
        {"\"", date.c_str(), date},
        {"", date.c_str(), date},
        {"W/\"5f-abc\"", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        TResponseHeaderInfo r;
        std::string error;
        std::string head = "HTTP/1.1 200 OK\r\n";
        // An empty field in the table means the line is left out of the head altogether, not sent
        // with an empty value.
        if (*c.etag) head += std::string("ETag: ") + c.etag + "\r\n";
        if (*c.lastModified) head += std::string("Last-Modified: ") + c.lastModified + "\r\n";
        ASSERT_EQ(ParseResponseHead(head + "\r\n", r, error), 200);
        // A quoted tag without W/ is returned as is. A weak, unquoted or lone-quote tag, or no
        // tag, falls back to Last-Modified, and with no date either the result is empty.
        EXPECT_EQ(IfRangeValidator(r), c.want) << c.etag;
    }
}

// Folded lines (a line that begins with a blank or tab continues the one before) are joined by a blank.
TEST(HttpHead, FoldedLinesAreJoined) {
    TResponseHeaderInfo r;
    std::string error;
    // A folded line right after the status line has nothing to continue and is dropped. The tab
    // and blank that start a continuation collapse to a single blank, and an empty Content-Length
    // finds its value on the next line.
    EXPECT_EQ(ParseResponseHead("HTTP/1.1 200 OK\r\n  stray\r\nContent-Disposition: attachment;\r\n"
                                "\t filename=\"a b.bin\"\r\nContent-Length:\r\n 7\r\nServer: s\r\n\r\n",
                                r, error),
              200);
    EXPECT_EQ(r.ContentDisposition, "attachment; filename=\"a b.bin\"");
    EXPECT_TRUE(r.HasContentLength);
    EXPECT_EQ(r.ContentLength, 7);
    EXPECT_EQ(r.Server, "s");
    // Header keeps the status line first and then each field as one joined line.
    EXPECT_EQ(r.Header, (std::vector<std::string>{"HTTP/1.1 200 OK",
                                                  "Content-Disposition: attachment; filename=\"a b.bin\"",
                                                  "Content-Length: 7", "Server: s"}));
}

TEST(HttpHead, InterimHeads) {
    // Every 1xx status except 101 is interim, even when it carries fields such as Link.
    for (const char* interim :
         {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 102 Processing\r\n\r\n",
          "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n", "HTTP/1.1 199 Whatever\r\n\r\n"})
        EXPECT_TRUE(IsInterimHead(interim)) << interim;
    // 101 ends the exchange, so it is final. A malformed or cut-off status line, or empty input,
    // is never taken as interim.
    for (const char* final :
         {"HTTP/1.1 101 Switching Protocols\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n",
          "HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 1x0 No\r\n\r\n", "HTTP/1.1 10", ""})
        EXPECT_FALSE(IsInterimHead(final)) << final;
}

TEST(HttpHead, ValuesInUtf8OrTheAnsiCodePage) {
    const std::string name = "\xe4\xb8\xad\xe6\x96\x87.zip";
    TResponseHeaderInfo r;
    std::string error;
    // The same name is sent once as UTF-8 and once converted to the ANSI code page. Both must come
    // out as UTF-8, so non-UTF-8 bytes are read in that code page.
    for (const std::string& bytes : {name, Utf8ToAnsi(name)}) {
        ASSERT_EQ(ParseResponseHead(
                      "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=" + bytes + "\r\n\r\n", r,
                      error),
                  200);
        EXPECT_EQ(r.ContentDisposition, "attachment; filename=" + name);
    }
}

TEST(HttpHead, ContentRangeInCheckedArithmetic) {
    struct Case {
        const char* text;
        bool ok;
        int64_t start, end, total;
    } cases[] = {
        {"bytes 0-9/10", true, 0, 9, 10},
        {"BYTES  5-5/*", true, 5, 5, -1},
        {"bytes */1", true, -1, -1, 1},
        {"bytes 0-9223372036854775807/5", false, 0, 0, 0},
        {"bytes 0-9223372036854775807/*", false, 0, 0, 0},
        {"bytes 0-9223372036854775806/*", true, 0, INT64_MAX - 1, -1},
        {"bytes 0-99999999999999999999/5", false, 0, 0, 0},
        {"bytes 9-0/10", false, 0, 0, 0},
        {"bytes 0-10/10", false, 0, 0, 0},
        {"bytes -1-5/10", false, 0, 0, 0},
        {"bytes */*", false, 0, 0, 0},
        {"0-9/10", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TContentRange range;
        ASSERT_EQ(ParseContentRange(c.text, range), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(range.Start, c.start);
        EXPECT_EQ(range.End, c.end);
        EXPECT_EQ(range.Total, c.total);
    }
    TContentRange most;
    ASSERT_TRUE(ParseContentRange("bytes 0-9223372036854775806/*", most));
    // The largest accepted range: 9223372036854775806 - 0 + 1 = INT64_MAX.
    EXPECT_EQ(most.Length(), INT64_MAX);
}

}  // namespace
}  // namespace sorrel
