#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target (fuzz/corpus/<Target>/): a few small inputs each, made
here so they can be read and made again. Run from anywhere: python3 fuzz/make_seeds.py"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def cmd_stream():
    # Read ops come first (their count is the input's last byte), the buffer after them.
    def seed(ops, buffer):
        return bytes(ops) + buffer + bytes([len(ops)])
    fields = struct.pack("<BHIq", 7, 513, 70000, -2) + struct.pack("<H", 3) + b"abc"
    write("CmdStreamClassFuzz", "fields", seed([0, 1, 2, 3, 4], fields))
    gbk = "中文名.txt".encode("gbk")
    write("CmdStreamClassFuzz", "strings", seed([5, 4], struct.pack("<H", len(gbk)) + gbk + b"\x02\x00hi"))
    write("CmdStreamClassFuzz", "seeks", seed([7, 0x17, 8, 0x36, 2], bytes(range(16))))
    write("CmdStreamClassFuzz", "short", seed([4, 4], b"\xff\xff\x61"))


def url_crack():
    t = "UrlCrackFuzz"
    write(t, "http", "http://user:pa%40ss@127.0.0.1:8080/dir/file.bin?x=1#frag")
    write(t, "ftp", "ftp://127.0.0.1/pub/disk.iso")
    write(t, "ipv6", "https://[::1]:8443/a/b/")
    write(t, "utf8", "http://localhost/%E4%B8%AD%E6%96%87.txt")
    write(t, "combine", "http://a/b/c/d;p?q\n../../g?y#s")
    write(t, "mailto", "mailto:someone@localhost")


def url_link():
    t = "UrlLinkClassFuzz"
    digest = "0123456789abcdef0123456789ABCDEF01234567"
    write(t, "plain", "sorrel://|file|report.pdf|123456|%s|/" % digest)
    write(t, "base64", "sorrel://|file|5Lit5paHLnR4dA==|1|%s|/" % digest)
    write(t, "play", "SORREL://|play|clip.mp4|0|%s|/" % digest)
    write(t, "path", "sorrel://|file|../../etc/evil.sh|5|%s|/" % digest)
    write(t, "badsize", "sorrel://|file|a|-3|%s|/" % digest)


def order():
    t = "OrderFuzz"
    write(t, "answer", '{"State":true,"FileName":"a&#65;&#38;b.bin","Sha1":"0123456789abcdef0123456789abcdef01234567",'
          '"DownloadUrl":[{"Url":"http://127.0.0.1/f","UrlKey":"k1"},{"Url":"http://127.0.0.1/g"},3]}')
    write(t, "refusal", '{"State":false,"Message":"\\u6587\\u4ef6\\u4e0d\\u5b58\\u5728","Code":5}')
    write(t, "page", "http://127.0.0.1:6780/file/f1a2b3c4")
    write(t, "domain", "  HTTP://u.disk.test/file/abcdef12  ")
    write(t, "code", "t3abcde")


def task_index():
    # The header's first field is the file size; the target pads the input to the length it calls for.
    def header(size, name, url):
        h = bytearray(3920)
        struct.pack_into("<q", h, 0, size)
        h[8:28] = bytes(range(20))
        h[52] = len(name)
        h[53:53 + len(name)] = name
        h[1340:1340 + len(url)] = url
        struct.pack_into("<Q", h, 3904, 0xFFFFFFFFFFFFFFFE)
        return bytes(h)
    t = "TaskIndexFileFuzz"
    write(t, "one-byte", header(1, b"a.bin", b"http://127.0.0.1/a.bin") + b"\x80" + bytes(20))
    write(t, "two-segments", header(3 * 1024 * 1024 + 5, "文件.bin".encode(), b"ftp://127.0.0.1/x"))
    write(t, "short", header(5000, b"", b"")[:100])
    write(t, "size-at-limit", b"\xff\xff\xff\xff\xff\xff\xff\x7f\x80\x02\x08")


def ini():
    t = "IniFileFuzz"
    write(t, "plain", "[Main]\nPort=2010\nName = Sorrel \n\n[Proxy]\nType=0\nHost=127.0.0.1\n")
    write(t, "bom", "\ufeff[Main]\r\nA=1\r\n;comment\r\nB=$10\r\n")
    write(t, "two-boms", b"\xef\xbb\xbf\xef\xbb\xbf[Main]\n")
    write(t, "odd", "no section=1\n[Dup]\nk=1\n[dup]\nK=2\nnoequals\n[]\n=empty key\n[Open\nx=0x7fffffffffffffff\n")


def registry():
    t = "RegistryFuzz"
    write(t, "hive", "SorrelRegistry 1\nV  1 6100\nK Software\nK Software\\Sorrel\nV Port 4 da070000\n"
          "V Path 1 2f746d7000\nK Software\\Sorrel\\Sub%20Key\nV %25odd 3 00ff\n")
    write(t, "empty", "SorrelRegistry 1\n")
    write(t, "bad", "SorrelRegistry 1\nV x 1 abc\n")


def containers():
    # Structured by the target's data provider; these only give it a start of some length.
    t = "uDataStructuresFuzz"
    for n in (16, 200, 1500):
        write(t, "bytes-%d" % n, bytes((i * 37 + n) & 0xFF for i in range(n)))


def udp():
    t = "UDPReassemblyFuzz"

    def datagram(flag, user, seq, count, index, body, how=0, ticks=0):
        d = bytes([1, flag]) + b"\0\0\0\0" + struct.pack("<IIBB", user, seq, count, index) + body
        return bytes([how]) + struct.pack("<H", len(d)) + d + struct.pack("<H", ticks)
    start = struct.pack("<IH", 0xFFFFFF00, 3000)
    full = bytes(i & 0xFF for i in range(1284))
    write(t, "two-fragments", start + datagram(0, 7, 9, 2, 1, b"tail") + datagram(0, 7, 9, 2, 0, full))
    write(t, "repeat-and-senders", start + datagram(0, 7, 9, 3, 0, full) + datagram(0, 7, 9, 3, 0, full, how=1) +
          datagram(0, 7, 9, 3, 1, full) + datagram(0, 7, 9, 3, 2, b"x", ticks=4000))
    raw = b"\x02" + struct.pack("<I", zlib.crc32(b"block")) + b"block"
    write(t, "raw", start + bytes([0x80]) + struct.pack("<H", len(raw)) + raw + b"\0\0")


def http():
    t = "HttpHeadFuzz"
    write(t, "chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nSet-Cookie: a=1\r\n\r\n"
          "5;ext=1\r\nhello\r\n0\r\n\r\n")
    write(t, "range", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/100\r\nContent-Length: 10\r\n\r\n0123456789")
    write(t, "lf-only", "HTTP/1.0 416 Range Not Satisfiable\nContent-Range: bytes */1\nContent-Length: 0\n\n")
    write(t, "range-overflow", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9223372036854775807/5\r\n\r\n")
    write(t, "two-lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\nabcde")
    t = "HttpCookieFuzz"
    write(t, "session", "a=1;b=2;\nsid=abc; Path=/; HttpOnly")
    write(t, "delete", "sid=abc;\nsid=; Max-Age=0")
    write(t, "expires", "\nid=7; Expires=Sun, 06 Nov 1994 08:49:37 GMT")
    write(t, "asctime", "x=1;\nx=2; expires=Sunday, 06-Nov-94 08:49:37 GMT; max-age=3600")
    t = "ContentDispositionFuzz"
    write(t, "plain", 'attachment; filename="report.pdf"')
    write(t, "ext", "Attachment; filename*=UTF-8''%E4%B8%AD%E6%96%87.txt; filename=fallback.txt")
    write(t, "gbk", "attachment; filename*=gbk''%D6%D0%CE%C4.bin")
    write(t, "escapes", 'attachment; size=3; filename="..\\\\..\\\\win\\".bat"')
    write(t, "path", "attachment; filename=../../etc/evil.sh; creation-date=x")



def upnp():
    t = "UpnpAnswersFuzz"
    write(t, "search-answer", "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
          "ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n"
          "LOCATION: http://127.0.0.1:5000/rootDesc.xml\r\nSERVER: test\r\n\r\n")
    write(t, "description", "<?xml version=\"1.0\"?><root><URLBase>http://127.0.0.1:5000</URLBase><device>"
          "<friendlyName>Gate &amp; way</friendlyName><modelName>M&#x4e2d;</modelName><serviceList><service>"
          "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
          "<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></root>")
    write(t, "chunked-soap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          "2a\r\n<NewExternalPort>8080</NewExternalPort><x/>\r\n0\r\n\r\n")
    write(t, "soap-fault", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 60\r\n\r\n"
          "<s:Fault><detail><errorCode>718</errorCode></detail></s:Fault>")
    write(t, "url", "http://[::1]:65536/ctl?x=1")


def peer_messages():
    t = "PeerMessagesFuzz"

    def message(code, length, fill=None):
        body = bytearray(length)
        struct.pack_into("<HH", body, 0, code, 0)
        for offset, fmt, value in fill or []:
            struct.pack_into(fmt, body, offset, value)
        return bytes(body)

    write(t, "query-relayed", message(16, 307, [(51, "<B", 3), (52, "3s", b"a.b")]))
    write(t, "query-short", message(39, 51))
    write(t, "query", message(17, 296, [(40, "<B", 1), (41, "1s", b"x")]))
    write(t, "query-reply-partial", message(18, 294, [(36, "<B", 4)]) + b"\xff\x0f")
    write(t, "request-blocks", message(19, 293, [(36, "<B", 2)]) + struct.pack("<ii", 0, 7))
    write(t, "find-peers", message(20, 33))
    entry = struct.pack("<I4sH4sH4s4sHHB", 9, b"\x7f\0\0\x01", 4000, b"\x7f\0\0\x02", 4001, b"", b"\x7f\0\0\x03",
                        4002, 7, 1)
    write(t, "find-peers-reply", message(21, 25) + entry[:29] + b"\0" * 29 + struct.pack("<I", 9))
    write(t, "find-urls-reply", message(23, 26, [(25, "<B", 1)]) + struct.pack("<H", 8) + b"http://a" +
          struct.pack("<H", 0))
    write(t, "find-file-by-url-reply", message(25, 73))
    write(t, "get-bitmap", message(31, 28))
    write(t, "bitmap", message(32, 36, [(32, "<I", 2)]) + b"\x01\x80")
    write(t, "segment-hashes", message(36, 44 + 40, [(32, "<I", 1), (36, "<I", 2), (40, "<I", 5)]))
    block = bytearray(31)
    struct.pack_into("<IBiH", block, 20, 9, 1, 3, 4)
    write(t, "block-payload", bytes(block) + b"data")
    write(t, "block-index-at-limit", struct.pack("<qq", 3000, 0x7FFFFFFFFFFFFFFF))


def peer_path():
    # Records for one running task manager: kind (bit 0 raw block, bit 1 from the look-up server, bit 2
    # the share's hash, bit 3 put the hash in), peer number, 16-bit length, message.
    t = "PeerPathFuzz"

    def record(kind, peer, body):
        return struct.pack("<BBH", kind, peer, len(body)) + body

    def message(code, length, fill=None):
        body = bytearray(length)
        struct.pack_into("<HH", body, 0, code, 0)
        for offset, fmt, value in fill or []:
            struct.pack_into(fmt, body, offset, value)
        return bytes(body)

    def entry(user, nat):
        return struct.pack("<I4sH4sH4s4sHHB", user, bytes([127, 1, 0, user & 255]), 5000 + user,
                           b"\x7f\0\0\x01", 4001, b"", b"\x7f\0\0\x03", 4002, 1160, nat)

    answer = message(21, 25) + b"".join(entry(100 + i, i % 4) for i in range(43))
    write(t, "find-peers-answers", b"".join(record(10, 0, answer) for _ in range(20)))
    query = message(17, 296, [(24, "<q", 200 * 1024), (32, "<I", 77)])
    request = message(19, 293, [(24, "<I", 77), (36, "<B", 16)]) + b"".join(struct.pack("<i", i) for i in range(16))
    write(t, "queries-and-requests", b"".join(record(12, n, query) + record(12, n, request) for n in range(8)))
    block = bytearray(31)
    struct.pack_into("<IBiH", block, 20, 9, 0, 3, 4)
    bitmap_question = message(31, 28, [(4, "<I", 77)])
    write(t, "blocks-and-bitmaps", b"".join(record(9, n, bytes(block) + b"data") + record(8, n, bitmap_question)
                                            for n in range(16)))
    relayed = message(16, 307, [(4, "<I", 1000), (8, "<I", 77), (12, "4s", bytes([127, 1, 0, 9])), (16, "<H", 6009),
                                (42, "<q", 3 << 20)])
    write(t, "relayed-queries", b"".join(record(10, 0, relayed) for _ in range(8)))


def update_signature():
    import base64
    t = "UpdateSignatureFuzz"
    write(t, "signature", base64.b64encode(bytes(range(64))))
    write(t, "key", base64.b64encode(bytes(range(100, 132))))
    # Long answers once decoded past the end of a 67-byte buffer.
    write(t, "long-92", base64.b64encode(bytes(69)))
    write(t, "long-400", "A" * 400)
    write(t, "unused-bits", "Zm9vYh==")
    write(t, "padding-inside", "Zm9=" + "A" * 84)


def fail_reason():
    t = "FailReasonFuzz"
    write(t, "blank-in-password", "550 at ftp://u:my pass@example.com/f")
    write(t, "quotes", "refused by http://u:\"<x>'@h:81/a and https://a:b@c")
    write(t, "stop-at-cut", "x" * 298 + " .more")
    write(t, "utf8-at-cut", "失" * 120)


def firefox_cookies():
    import sqlite3
    import tempfile
    t = "FirefoxCookiesFuzz"
    columns = "'files.example.org' AS host, '/' AS path, 'n' AS name, 'v' AS value, 0 AS isSecure, 4102444800 AS expiry"
    stores = {
        "recursive-view": "CREATE VIEW moz_cookies AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
                          "SELECT " + columns + " FROM r",
        "plain-table": "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT, path TEXT,"
                       " expiry INTEGER, isSecure INTEGER);"
                       "INSERT INTO moz_cookies (name, value, host, path, expiry, isSecure)"
                       " VALUES ('a', '1', '.example.org', '/', 4102444800, 0), ('b', '2', 'files.example.org', '/dl', 4102444800, 1)",
        # A generated column runs its expression for every row read.
        "generated-column": "CREATE TABLE moz_cookies (name TEXT, host TEXT, path TEXT, expiry INTEGER, isSecure INTEGER,"
                            " value TEXT AS (like('%a%a%a%a%a%a%b', name)));"
                            "INSERT INTO moz_cookies (name, host, path, expiry, isSecure)"
                            " VALUES ('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'files.example.org', '/', 4102444800, 0)",
    }
    for name, schema in stores.items():
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "cookies.sqlite")
            db = sqlite3.connect(path)
            db.executescript(schema)
            db.commit()
            db.close()
            with open(path, "rb") as f:
                write(t, name, f.read())


def down_index():
    t = "DownIndexFileFuzz"

    def doc(size, status="", hashes=""):
        return ("<?xml version=\"1.0\"?><DownTask><TaskParam><FileSize>%s</FileSize><TaskType>0</TaskType>"
                "<DownType>1</DownType><DownFinishExec>false</DownFinishExec></TaskParam><BlockTableInfo>"
                "<BlockSize>1024</BlockSize><BockStatus>%s</BockStatus></BlockTableInfo><BlockHashInfo>"
                "<BlockHash>%s</BlockHash></BlockHashInfo></DownTask>" % (size, status, hashes))
    write(t, "small", doc(3000, "07", "AB" * 20))
    # A few bytes declaring 250 GB: converted without building its block map in memory.
    write(t, "declares-250-GB", doc(268435456000))
    write(t, "declares-2-TiB", doc(2199023255552))
    # The largest size the block map counts, a few blocks and a hash in: a service starts it at the cost
    # of what it holds.
    write(t, "declares-largest-size", doc(2199023254528, "FF01", "AA" * 20))
    write(t, "status-too-long", doc(3000, "0707"))


for make in (cmd_stream, url_crack, url_link, order, task_index, ini, registry, containers, udp, http,
             upnp, peer_messages, peer_path, update_signature, fail_reason, firefox_cookies, down_index):
    make()
