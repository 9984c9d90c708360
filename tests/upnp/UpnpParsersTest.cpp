// The library's parsers and builders without sockets: status lines, elements, addresses, answer
// completeness, chunked bodies (cut at every split), search answers, device descriptions, SOAP requests.
#include <gtest/gtest.h>

#include "upnp/Discovery.h"
#include "upnp/HttpExchange.h"
#include "upnp/SoapActions.h"
#include "upnp/UpnpText.h"

namespace sorrel::upnp {
namespace {

// CToken skips empty fields, so the double space still yields 200 as the second word, and Next
// returns false once the text runs out. XmlUnescape decodes named entities and decimal and hex
// references (&#65; and &#x42;), leaves an unknown name or a reference with no semicolon as it
// stands, and undoes XmlEscape.
TEST(UpnpText, TokensFormattingTrimmingAndXml) {
    CToken<std::string> words(std::string("HTTP/1.1  200 OK"), " ");
    std::string w1, w2, w3, w4;
    EXPECT_TRUE(words.Next(w1) && words.Next(w2) && words.Next(w3));
    EXPECT_EQ(w1, "HTTP/1.1");
    EXPECT_EQ(w2, "200");
    EXPECT_EQ(w3, "OK");
    EXPECT_FALSE(words.Next(w4));
    EXPECT_EQ(FormatString("%s:%d", "a", 7), "a:7");
    EXPECT_EQ(FormatString("%s", ""), "");
    EXPECT_EQ(TrimText(" \tx y\r\n", " \t\r\n"), "x y");
    // Trims both sides by default; Left keeps the trailing spaces.
    EXPECT_EQ(TrimText("  x  ", " ", TTrimSide::Left), "x  ");
    EXPECT_EQ(UpperText("Location:"), "LOCATION:");
    EXPECT_EQ(XmlEscape("<a&b>\"'"), "&lt;a&amp;b&gt;&quot;&apos;");
    EXPECT_EQ(XmlUnescape("&lt;a&amp;b&gt;&#65;&#x42;&bogus;&amp"), "<a&b>AB&bogus;&amp");
    EXPECT_EQ(XmlUnescape(XmlEscape("x<&>\"'y")), "x<&>\"'y");
}

// CheckStatusLine is true only for a 2xx code, and rest gets what follows the status line even
// when the check fails. A line cut right after the 2 already counts, while a line with no code, or
// no text at all, fails with rest empty.
TEST(UpnpParsers, StatusLine) {
    struct Case {
        const char* answer;
        bool ok;
        const char* rest;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", true, "A: b\r\n\r\n"},
        {"HTTP/1.1 204\r\n\r\n", true, ""},
        {"HTTP/1.1 500 Internal\r\nX\r\n", false, "X\r\n"},
        {"HTTP/1.1\r\n", false, ""},
        {"", false, ""},
        {"HTTP/1.1 2", true, ""},
    };
    for (const auto& c : cases) {
        std::string rest;
        EXPECT_EQ(CheckStatusLine(c.answer, &rest), c.ok) << c.answer;
        EXPECT_EQ(rest, c.rest) << c.answer;
    }
}

TEST(UpnpParsers, ElementsAndUrls) {
    // The first matching element wins. A start tag carrying attributes is not matched, an unclosed
    // element gives empty text, and so does a close tag before the open one.
    EXPECT_EQ(GetElementText("a", "<b>1</b><a>x</a><a>y</a>"), "x");
    EXPECT_EQ(GetElementText("a", "<a attr=\"1\">x</a>"), "");
    EXPECT_EQ(GetElementText("a", "<a>x"), "");
    EXPECT_EQ(GetElementText("a", "</a><a>"), "");

    // SplitUrl returns the host and fills path, authority and port. No port, or an empty one after
    // the colon, means 80, while 99999 (beyond 16 bits) or 8a gives 0. A missing path becomes /, a
    // query stays in the path, and text without a scheme leaves every output empty with port 0.
    struct Case {
        const char* url;
        const char* host;
        const char* path;
        const char* authority;
        uint16_t port;
    } cases[] = {
        {"http://192.168.1.1/upnp/control", "192.168.1.1", "/upnp/control", "192.168.1.1", 80},
        {"http://192.168.1.1:2869", "192.168.1.1", "/", "192.168.1.1:2869", 2869},
        {"https://10.0.0.1:5000/ctl?x", "10.0.0.1", "/ctl?x", "10.0.0.1:5000", 5000},
        {"http://10.0.0.1:/x", "10.0.0.1", "/x", "10.0.0.1:", 80},
        {"http://10.0.0.1:99999/x", "10.0.0.1", "/x", "10.0.0.1:99999", 0},
        {"http://10.0.0.1:8a/x", "10.0.0.1", "/x", "10.0.0.1:8a", 0},
        {"/ctl/IPConn", "", "", "", 0},
    };
    for (const auto& c : cases) {
        std::string path, authority;
        // Starts at 1, so every case proves that SplitUrl writes the port, even when it writes 0.
        uint16_t port = 1;
        EXPECT_EQ(SplitUrl(c.url, path, authority, port), c.host) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
        EXPECT_EQ(authority, c.authority) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
    }
}

// IsAnswerComplete needs the blank line that ends the head and a Content-Length spelled exactly,
// where the space after the colon is optional. The answer is complete once the body holds at least
// that many bytes, so 6 bytes satisfy a length of 3. A value that is negative, not a number or
// larger than any body received is never complete.
TEST(UpnpParsers, AnswerCompleteness) {
    struct Case {
        std::string received;
        bool complete;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true},
        {"HTTP/1.1 200 OK\r\nContent-Length:3\r\n\r\nabcdef", true},
        {"HTTP/1.1 200 OK\r\n\r\nabc", false},                             // no length: wait for the close
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", false},          // never negative
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", false},           // not a number
        {"HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", false},  // beyond 32 bits stays large
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", false},  // exact case only
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false},      // head not finished
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsAnswerComplete(c.received), c.complete) << c.received;
    EXPECT_FALSE(IsChunkedAnswer("Transfer-Encoding: chunked"));  // 26 bytes: too short
    EXPECT_TRUE(IsChunkedAnswer("HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n"));
}

// Prepended so DecodeChunkedBody finds the body after the head's blank line; without a head the
// decode fails, as the last check shows.
const std::string kHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Chunk sizes are hex (1a is 26, A is 10), and an extension after ; is skipped. The final 0 chunk
// must be followed directly by the blank line, so a trailer fails. So do a size written in
// seventeen digits though its value is 5, a missing size, data not followed by CRLF, and a size
// beyond the input.
TEST(UpnpParsers, ChunkedBodies) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        std::string decoded;
    } cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true, "hello world"},
        {"extension skipped", "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", true,
         "abcdefghijklmnopqrstuvwxyz"},
        {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", true, "0123456789"},
        {"no final chunk", "5\r\nhello\r\n", false, ""},
        {"trailer refused", "5\r\nhello\r\n0\r\nX-A: b\r\n\r\n", false, ""},
        {"seventeen digits", "00000000000000005\r\nhello\r\n0\r\n\r\n", false, ""},
        {"no digits", "\r\nhello\r\n0\r\n\r\n", false, ""},
        {"data without CR", "5\r\nhelloX\r\n0\r\n\r\n", false, ""},
        {"size past the input", "ffffffffffffffff\r\nabc", false, ""},
    };
    for (const auto& c : cases) {
        std::string answer = kHead + c.body;
        // Decodes in place: on success answer becomes the head plus the joined data, and the
        // return is its new size; on failure answer is emptied and 0 is returned, which again
        // equals its size.
        const size_t length = DecodeChunkedBody(answer);
        EXPECT_EQ(length != 0, c.ok) << c.name;
        EXPECT_EQ(answer, c.ok ? kHead + c.decoded : "") << c.name;
        EXPECT_EQ(length, answer.size()) << c.name;
        // The same body fed in two pieces cut at every position decodes the same.
        for (size_t cut = 0; cut <= c.body.size(); ++cut) {
            // A fresh decoder for each cut; cuts at 0 and at body.size() leave one piece empty,
            // and other cuts fall inside a size, its CRLF or the data.
            TChunkDecoder decoder;
            std::string out;
            decoder.Feed(std::string_view(c.body).substr(0, cut), out);
            decoder.Feed(std::string_view(c.body).substr(cut), out);
            EXPECT_EQ(decoder.State() == TChunkDecoder::TState::Done, c.ok) << c.name << " cut " << cut;
            if (c.ok) {
                EXPECT_EQ(out, c.decoded) << c.name << " cut " << cut;
            }
        }
    }
    std::string noHead = "5\r\nhello\r\n0\r\n\r\n";
    EXPECT_EQ(DecodeChunkedBody(noHead), 0u);
}

TEST(UpnpParsers, SearchAnswers) {
    const std::string ip = SearchTarget(1), ppp = SearchTarget(0), device = SearchTarget(2);
    EXPECT_EQ(ppp, "urn:schemas-upnp-org:service:WANPPPConnection:1");
    EXPECT_EQ(ip, "urn:schemas-upnp-org:service:WANIPConnection:1");
    EXPECT_EQ(device, "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
    EXPECT_EQ(SearchDatagram(ip),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 6\r\nST: " +
                  ip + "\r\n\r\n");
    struct Case {
        const char* name;
        std::string datagram;
        bool ok;
        std::string serviceType, location;
    } cases[] = {
        {"plain", "HTTP/1.1 200 OK\r\nST: " + ip + "\r\nLOCATION: http://10.0.0.1:5000/d.xml\r\n\r\n", true,
         ip, "http://10.0.0.1:5000/d.xml"},
        {"target only in USN",
         "HTTP/1.1 200 OK\r\nUSN: uuid:1::" + ip + "\r\nLocation:  http://10.0.0.1/d \t\r\n", true, ip,
         "http://10.0.0.1/d"},
        {"lower-case field", "HTTP/1.1 200 OK\r\nST: " + ppp + "\r\nlocation:http://10.0.0.1/d\r\n", true,
         ppp, "http://10.0.0.1/d"},
        {"space before colon", "HTTP/1.1 200 OK\r\nST: " + ip + "\r\nLOCATION : http://10.0.0.1/d\r\n", false,
         "", ""},
        {"no location", "HTTP/1.1 200 OK\r\nST: " + ip + "\r\n\r\n", false, "", ""},
        {"not 2xx", "HTTP/1.1 404 Not Found\r\nST: " + ip + "\r\nLOCATION: http://10.0.0.1/d\r\n", false, "",
         ""},
        {"no target", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://10.0.0.1/d\r\n", false, "",
         ""},
        {"device target", "HTTP/1.1 200 OK\r\nST: " + device + "\r\nLOCATION: http://10.0.0.1/d\r\n", true,
         device, "http://10.0.0.1/d"},
    };
    // A search answer must be 2xx, carry one of those targets in ST or inside USN, and give a
    // location. The LOCATION name matches in any case, but only when the colon follows at once,
    // and its value is trimmed of spaces and tabs; a rejected answer leaves both texts empty.
    for (const auto& c : cases) {
        TDeviceTexts texts;
        EXPECT_EQ(ParseSearchAnswer(c.datagram, texts), c.ok) << c.name;
        EXPECT_EQ(texts.ServiceType, c.serviceType) << c.name;
        EXPECT_EQ(texts.Location, c.location) << c.name;
    }
}

// The Layer3Forwarding service comes first, so the parser must pass over a service that is not a
// connection service; urlBase is inserted as given, either a whole element or empty.
std::string description(const std::string& urlBase, const std::string& serviceType,
                        const std::string& control) {
    return "<root>" + urlBase +
           "<device><friendlyName>Gate &amp; Way</friendlyName><modelName>M1</modelName>" +
           "<serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</"
           "serviceType>" +
           "<controlURL>/ctl/L3F</controlURL></service><service><serviceType>" + serviceType +
           "</serviceType><controlURL>" + control + "</controlURL></service></serviceList></device></root>";
}

TEST(UpnpParsers, DeviceDescriptions) {
    const std::string ip = SearchTarget(1), device = SearchTarget(2);
    struct Case {
        const char* name;
        std::string searched, xml, authority;
        bool ok;
        std::string urlBase, control, serviceType;
    } cases[] = {
        {"URLBase without slash", ip,
         description("<URLBase>http://192.168.1.1:5000</URLBase>", ip, "/ctl/IPConn"), "192.168.1.1:80", true,
         "http://192.168.1.1:5000/", "http://192.168.1.1:5000/ctl/IPConn", ip},
        {"no URLBase", ip, description("", ip, "/ctl/IPConn"), "192.168.1.1:1900", true,
         "http://192.168.1.1:1900/", "http://192.168.1.1:1900/ctl/IPConn", ip},
        {"absolute control URL", ip, description("", ip, "http://192.168.1.1:49000/x"), "192.168.1.1", true,
         "http://192.168.1.1/", "http://192.168.1.1:49000/x", ip},
        {"relative control URL joined", ip, description("", ip, "ctl/IPConn"), "192.168.1.1", true,
         "http://192.168.1.1/", "http://192.168.1.1/ctl/IPConn", ip},
        {"answered for PPP, describes IP", SearchTarget(0), description("", ip, "/ctl/IPConn"), "192.168.1.1",
         true, "http://192.168.1.1/", "http://192.168.1.1/ctl/IPConn", ip},
        {"version-2 connection service", ip,
         description("", "urn:schemas-upnp-org:service:WANIPConnection:2", "/ctl/IPConn"), "192.168.1.1",
         true, "http://192.168.1.1/", "http://192.168.1.1/ctl/IPConn",
         "urn:schemas-upnp-org:service:WANIPConnection:2"},
        {"no connection service", ip,
         description("", "urn:schemas-upnp-org:service:Layer3Forwarding:1", "/ctl/L3F"), "192.168.1.1", false,
         "http://192.168.1.1/", "", ip},
        {"empty control URL", ip, description("", ip, ""), "192.168.1.1", false, "http://192.168.1.1/", "",
         ip},
        {"device search finds its connection service", device, description("", ip, "/ctl/IPConn"),
         "192.168.1.1", true, "http://192.168.1.1/", "http://192.168.1.1/ctl/IPConn", ip},
    };
    for (const auto& c : cases) {
        TDeviceTexts texts;
        texts.ServiceType = c.searched;
        // ServiceType is replaced by the connection service described, whatever was searched,
        // including version 2. With no connection service or an empty control URL the parse fails:
        // ControlURL stays empty and ServiceType keeps the searched value, while URLBase and the
        // unescaped names are still filled.
        EXPECT_EQ(ParseDeviceDescription(c.xml, c.authority, texts), c.ok) << c.name;
        EXPECT_EQ(texts.URLBase, c.urlBase) << c.name;
        EXPECT_EQ(texts.ControlURL, c.control) << c.name;
        EXPECT_EQ(texts.ServiceType, c.serviceType) << c.name;
        EXPECT_EQ(texts.FriendlyName, "Gate & Way") << c.name;
        EXPECT_EQ(texts.ModelName, "M1") << c.name;
    }
}

// A 20000-byte description makes the request larger than kExchangeBufferSize, and it must still be
// built whole, with the value escaped.
TEST(UpnpParsers, SoapRequestIsBuiltWholeWithEscapedValues) {
    const std::string description(20000, 'd');
    const std::string args = MakeElement("NewPortMappingDescription", "<" + description + "&>");
    EXPECT_EQ(args,
              "<NewPortMappingDescription>&lt;" + description + "&amp;&gt;</NewPortMappingDescription>");
    const std::string request =
        BuildSoapRequest("AddPortMapping", args, SearchTarget(1), "/ctl", "10.0.0.1:5000");
    const size_t bodyStart = request.find("\r\n\r\n") + 4;
    ASSERT_GT(request.size(), kExchangeBufferSize);
    EXPECT_EQ(request.rfind("POST /ctl HTTP/1.1\r\nHOST: 10.0.0.1:5000\r\nContent-Length: ", 0), 0u);
    // Content-Length counts exactly the bytes after the head's blank line.
    EXPECT_NE(request.find("\r\nContent-Length: " + std::to_string(request.size() - bodyStart) + "\r\n"),
              std::string::npos);
    // The action name follows the # inside the quoted SOAPAction, the place ScriptedGateway reads
    // it from.
    EXPECT_NE(request.find("SOAPAction: \"" + SearchTarget(1) + "#AddPortMapping\"\r\n"), std::string::npos);
    EXPECT_NE(
        request.find("<u:AddPortMapping xmlns:u=\"" + SearchTarget(1) + "\">\r\n<NewPortMappingDescription>"),
        std::string::npos);
    EXPECT_TRUE(request.ends_with("    </u:AddPortMapping>\r\n  </s:Body>\r\n</s:Envelope>\r\n\r\n"));
}

}  // namespace
}  // namespace sorrel::upnp
