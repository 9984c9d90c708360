// The FTP client: downloads a file, or its part from an offset, over TClientSocket, with
// the same work events as the HTTP client. Proxies: SOCKS5 carries the control and the data connection;
// an HTTP proxy tunnels both with CONNECT; an FTP proxy is given "USER user@host[:port]" on its own port.
// Paths and commands go out in UTF-8 when the server lists UTF8 in FEAT (after "OPTS UTF8 ON"), else in
// the ANSI code page. The transfer type is set before every REST and RETR (servers refuse REST in ASCII).
// Thread rules: one thread uses the object; only Disconnect may come from another.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/ProxyUnit.h"
#include "common/SocketClient.h"
#include "common/Streams.h"
#include "common/UrlCrack.h"
#include "platform/UniqueFd.h"

namespace sorrel {

enum TFTPTransferType { ftpASCII, ftpBinary };

class TFtpClient {
public:
    TFtpClient();
    ~TFtpClient();
    TFtpClient(const TFtpClient&) = delete;
    TFtpClient& operator=(const TFtpClient&) = delete;

    bool Passive = true;  // false: the server connects to us (PORT); only without a proxy or via an FTP proxy
    uint32_t ConnectTimeout = 30000;
    uint32_t RecvTimeOut = 30000;
    uint32_t SendTimeOut = 30000;
    // Asked as each connection is made: true means the transfer was given up (see TClientSocket).
    std::function<bool()> Stopped;
    int64_t ContentRangeEnd = 0;  // the position to stop at; 0 = the end of the file
    int64_t ContentRangeStart = 0;
    std::string Host, UserName, PassWord;
    uint16_t Port = 21;
    uint32_t BufSize() const { return bufSize_; }
    // Takes effect at the next read: a handler may ask while the bytes of the current one are still
    // being taken out of the buffer.
    void SetBufSize(uint32_t size);
    TFTPTransferType Transfer = ftpBinary;
    TProxyConnectionInfo ProxyParams;

    std::function<void(TFtpClient*)> OnConnected;
    // Get: runs once the file's size (SIZE) and modification time (MDTM) are asked, before REST and
    // RETR; false refuses the transfer. Set, it makes Get ask MDTM too (FileSize, ModifiedTime).
    std::function<bool(TFtpClient*)> OnFileInfo;
    TWorkBeginEvent OnWorkBegin;
    TWorkEvent OnWork;
    TWorkEndEvent OnWorkEnd;

    bool Connect();
    bool Connected() const { return control_.Connected(); }
    // Safe from another thread: a transfer in progress ends at once.
    void Disconnect();
    void Get(const std::string& path, TStream* stream);
    // -1 when the file's size cannot be learned (missing file, refused path).
    int64_t GetFileSize(const std::string& path);
    bool SupportsResume();
    // The MDTM answer's time ("YYYYMMDDHHMMSS", as the server gives it); empty when the server does
    // not tell (a refusal is no error: many servers do not know the command).
    std::string GetModifiedTime(const std::string& path);
    // What the last Get learned: the file's size (-1 unknown) and MDTM time (empty unknown).
    int64_t FileSize() const { return fileSize_; }
    const std::string& ModifiedTime() const { return modifiedTime_; }
    // Sends one command line and reads its reply; true when the server did not refuse it.
    bool SendCommand(const std::string& command);
    bool Restart(int64_t offset);
    // Opens the data connection and starts the download of the path (from the accepted REST offset).
    bool OpenFile(const std::string& path);

    int LastReplyCode() const { return replyCode_; }
    const std::string& LastReply() const { return reply_; }
    // Why the last Connect, probe or Get failed, as a text for the user (the connection's reason or the
    // server's refusal with its reply); empty after a complete Get. Read it when no call runs.
    const std::string& LastError() const { return lastError_; }
    // True when the last transfer stalled: no data (or no reply) for RecvTimeOut.
    bool ReceiveTimedOut() const { return data_.ReceiveTimedOut() || control_.ReceiveTimedOut(); }
    // True when the server takes UTF-8 names on this connection.
    bool Utf8Names() const { return utf8_; }

private:
    bool Command(const std::string& line, bool transfer = false);
    bool ReadReply();
    bool ReadLine(std::string& line);
    bool SetType(bool binary);
    bool Refused(const std::string& what);  // keeps the server's reply as the reason; false
    void NegotiateUtf8();
    bool OpenDataConnection();
    bool ListenForData();
    bool AcceptData();
    void CloseListener();
    void PrepareSocket(TClientSocket& socket, const std::string& host, uint16_t port);
    // The read buffer, at the size last asked for.
    char* readBuffer();

    TClientSocket control_;
    TClientSocket data_;
    std::vector<char> buffer_;
    uint32_t bufSize_ = 8192;
    std::string controlPending_;
    int replyCode_ = 0;
    std::string reply_;
    std::string lastError_;
    bool utf8_ = false;
    int type_ = -1;  // the transfer type set on this connection: 1 binary, 0 ASCII, -1 none yet
    int64_t restartOffset_ = 0;
    int64_t fileSize_ = -1;
    std::string modifiedTime_;
    TUniqueFd listener_;  // active mode: where the server delivers the data
};

// True when a text may go on an FTP command line: no CR, LF or NUL in it.
bool FtpSafeText(const std::string& text);

}  // namespace sorrel
