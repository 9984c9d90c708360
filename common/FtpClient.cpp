#include "common/FtpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "platform/CodePage.h"
#include "platform/Text.h"

namespace sorrel {

namespace {

constexpr size_t kLineLimit = 8192;
constexpr size_t kReplyLimit = 64 * 1024;

bool ParseNumber(std::string_view text, int64_t& value) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

// "229 Entering Extended Passive Mode (|||port|)"
bool ParseEpsv(const std::string& reply, uint16_t& port) {
    const auto open = reply.find("(|||");
    const auto close = reply.find("|)", open == std::string::npos ? 0 : open + 4);
    if (open == std::string::npos || close == std::string::npos) return false;
    int64_t value = 0;
    if (!ParseNumber(std::string_view(reply).substr(open + 4, close - open - 4), value)) return false;
    if (value <= 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": only the port is used.
bool ParsePasv(const std::string& reply, uint16_t& port) {
    const auto open = reply.find('(', 4);
    const auto close = reply.find(')', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) return false;
    int64_t parts[6];
    size_t from = open + 1;
    for (int i = 0; i < 6; ++i) {
        const size_t comma = i < 5 ? reply.find(',', from) : close;
        if (comma == std::string::npos || comma > close) return false;
        if (!ParseNumber(std::string_view(reply).substr(from, comma - from), parts[i])) return false;
        if (parts[i] < 0 || parts[i] > 255) return false;
        from = comma + 1;
    }
    port = static_cast<uint16_t>(parts[4] * 256 + parts[5]);
    return port != 0;
}

}  // namespace

bool FtpSafeText(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

TFtpClient::TFtpClient() : buffer_(8192) {}

TFtpClient::~TFtpClient() {
    Disconnect();
    CloseListener();
}

void TFtpClient::SetBufSize(uint32_t size) {
    bufSize_ = std::max<uint32_t>(size, 1);
}

char* TFtpClient::readBuffer() {
    if (buffer_.size() != bufSize_) buffer_.assign(bufSize_, 0);
    return buffer_.data();
}

void TFtpClient::PrepareSocket(TClientSocket& socket, const std::string& host, uint16_t port) {
    socket.Host = host;
    socket.Port = port;
    socket.RecvTimeOut = RecvTimeOut;
    socket.SendTimeOut = SendTimeOut;
    socket.Stopped = Stopped;
    socket.Secure = 0;
    // An FTP proxy is a plain FTP server to us; SOCKS5 and HTTP proxies carry the connections.
    const bool carried = ProxyParams.ProxyType == ptSocket5 || ProxyParams.ProxyType == ptHTTP;
    socket.Proxy = carried ? &ProxyParams : nullptr;
    socket.TunnelHttpProxy = ProxyParams.ProxyType == ptHTTP;
}

bool TFtpClient::Refused(const std::string& what) {
    const std::string line = reply_.substr(0, reply_.find('\n'));
    lastError_ = "the FTP server refused " + what + ": " + (utf8_ ? line : AnsiToUtf8(line));
    return false;
}

bool TFtpClient::Connect() {
    if (Connected()) return true;
    lastError_.clear();
    if (Host.empty()) {
        lastError_ = "no FTP host given";
        return false;
    }
    if (!FtpSafeText(Host) || !FtpSafeText(UserName) || !FtpSafeText(PassWord)) {
        lastError_ = "the host, user name or password holds a line break";
        return false;
    }
    std::string user = UserName;
    switch (ProxyParams.ProxyType) {
        case ptNone:
        case ptSocket5:
        case ptHTTP:
            PrepareSocket(control_, Host, Port);
            break;
        case ptFtp:
            if (!FtpSafeText(ProxyParams.ProxyServer)) return false;
            PrepareSocket(control_, ProxyParams.ProxyServer, ProxyParams.ProxyPort);
            user += '@';
            user += Host;
            if (Port != 21) {
                user += ':';
                user += std::to_string(Port);
            }
            break;
        default:
            lastError_ = "the browser's proxy settings are not available here";
            return false;
    }
    controlPending_.clear();
    restartOffset_ = 0;
    utf8_ = false;
    type_ = -1;
    bool ok = control_.Connect(ConnectTimeout);
    if (!ok) lastError_ = control_.LastError();
    if (ok && !(ReadReply() && replyCode_ == 220)) ok = replyCode_ ? Refused("the session") : false;
    if (ok && !Command("USER " + user)) ok = false;
    if (ok && replyCode_ == 331 && !Command("PASS " + PassWord)) ok = false;
    if (ok && replyCode_ != 230) ok = Refused("the login");
    if (!ok) {
        if (lastError_.empty()) lastError_ = "the FTP server closed the connection";
        control_.Disconnect();
        return false;
    }
    NegotiateUtf8();
    if (!Connected()) return false;
    if (OnConnected) OnConnected(this);
    return true;
}

void TFtpClient::NegotiateUtf8() {
    // RFC 2640: a server that lists UTF8 takes UTF-8 path names; OPTS switches on those that ask for it.
    if (!Command("FEAT") || replyCode_ != 211) return;
    size_t from = 0;
    bool listed = false;
    while (from < reply_.size() && !listed) {
        const size_t end = std::min(reply_.find('\n', from), reply_.size());
        std::string_view line = std::string_view(reply_).substr(from, end - from);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        listed = line.size() == 4 && (line[0] | 0x20) == 'u' && (line[1] | 0x20) == 't' &&
                 (line[2] | 0x20) == 'f' && line[3] == '8';
        from = end + 1;
    }
    if (listed && Command("OPTS UTF8 ON")) utf8_ = true;
}

void TFtpClient::Disconnect() {
    // Only the sockets: another thread may be reading the control replies.
    data_.Disconnect();
    control_.Disconnect();
}

bool TFtpClient::ReadLine(std::string& line) {
    line.clear();
    for (;;) {
        const auto nl = controlPending_.find('\n');
        if (nl != std::string::npos) {
            line = controlPending_.substr(0, nl);
            controlPending_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        if (controlPending_.size() > kLineLimit) return false;
        char chunk[1024];
        const int n = control_.Receive(chunk, sizeof chunk);
        if (n <= 0) return false;
        controlPending_.append(chunk, static_cast<size_t>(n));
    }
}

bool TFtpClient::ReadReply() {
    replyCode_ = 0;
    reply_.clear();
    std::string line;
    if (!ReadLine(line) || line.size() < 3) return false;
    int64_t code = 0;
    if (!ParseNumber(std::string_view(line).substr(0, 3), code) || code < 100 || code > 599) return false;
    reply_ = line;
    // A reply of several lines ends with a line that starts with its code and a blank.
    if (line.size() > 3 && line[3] == '-') {
        const std::string end = line.substr(0, 3) + " ";
        do {
            if (!ReadLine(line) || reply_.size() > kReplyLimit) return false;
            reply_ += "\n" + line;
        } while (!line.starts_with(end));
    }
    replyCode_ = static_cast<int>(code);
    return true;
}

bool TFtpClient::Command(const std::string& line, bool transfer) {
    if (!FtpSafeText(line)) {
        lastError_ = "a command line may not hold a line break";
        return false;
    }
    const std::string bytes = (utf8_ ? line : Utf8ToAnsi(line)) + "\r\n";
    bool ok = control_.SendAll(bytes.data(), bytes.size()) && ReadReply();
    // A preliminary reply (1xx) to anything but a transfer is followed by the real one.
    while (ok && !transfer && replyCode_ < 200)
        ok = ReadReply();
    if (!ok) {
        const std::string why = control_.LastError();
        lastError_ = "the FTP server did not answer " + line.substr(0, line.find(' ')) +
                     (why.empty() ? std::string(": the connection ended") : ": " + why);
    }
    return ok;
}

bool TFtpClient::SendCommand(const std::string& command) {
    return Connected() && Command(command) && replyCode_ < 400;
}

bool TFtpClient::SetType(bool binary) {
    const int wanted = binary ? 1 : 0;
    if (type_ == wanted) return true;
    if (!Command(binary ? "TYPE I" : "TYPE A")) return false;
    if (replyCode_ != 200) return Refused(binary ? "binary mode" : "ASCII mode");
    type_ = wanted;
    return true;
}

bool TFtpClient::Restart(int64_t offset) {
    if (!Connected()) {
        lastError_ = "not connected";
        return false;
    }
    // Servers refuse REST while the type is ASCII, and a changed type may cancel it.
    if (!SetType(Transfer == ftpBinary) || !Command("REST " + std::to_string(offset))) return false;
    if (replyCode_ != 350) return Refused("to resume at " + std::to_string(offset));
    restartOffset_ = offset;
    return true;
}

bool TFtpClient::SupportsResume() {
    if (!Restart(1)) return false;
    Restart(0);
    return true;
}

int64_t TFtpClient::GetFileSize(const std::string& path) {
    if (!Connected() || !FtpSafeText(path)) {
        lastError_ = Connected() ? "a path may not hold a line break" : "not connected";
        return -1;
    }
    if (!SetType(true) || !Command("SIZE " + path)) return -1;
    if (replyCode_ != 213) {
        Refused("the size of " + path);
        return -1;
    }
    int64_t size = -1;
    const auto value = reply_.size() > 4 ? reply_.substr(4) : std::string();
    if (ParseNumber(value, size) && size >= 0) return size;
    lastError_ = "the FTP server's size answer is not a number: " + reply_;
    return -1;
}

std::string TFtpClient::GetModifiedTime(const std::string& path) {
    if (!Connected() || !FtpSafeText(path) || !Command("MDTM " + path) || replyCode_ != 213) return {};
    std::string value =
        reply_.size() > 4 ? TrimBlanks(reply_.substr(4, reply_.find('\n') - 4)) : std::string();
    if (value.size() < 14 ||
        !std::all_of(value.begin(), value.begin() + 14, [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    return value;
}

bool TFtpClient::ListenForData() {
    CloseListener();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t len = sizeof local;
    if (inet_pton(AF_INET, control_.LocalAddress().c_str(), &local.sin_addr) != 1) {
        lastError_ = "active mode needs an IPv4 control connection";
        return false;
    }
    listener_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = listener_.Get();
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        lastError_ = "cannot listen for the FTP data connection";
        return false;
    }
    const uint32_t address = ntohl(local.sin_addr.s_addr);
    const uint16_t port = ntohs(local.sin_port);
    const std::string line = "PORT " + std::to_string(address >> 24) + "," +
                             std::to_string((address >> 16) & 255) + "," +
                             std::to_string((address >> 8) & 255) + "," + std::to_string(address & 255) +
                             "," + std::to_string(port >> 8) + "," + std::to_string(port & 255);
    return Command(line) && (replyCode_ == 200 || Refused("active mode (PORT)"));
}

bool TFtpClient::AcceptData() {
    pollfd waiting{listener_.Get(), POLLIN, 0};
    int ready;
    do {
        ready = poll(&waiting, 1, static_cast<int>(std::min<uint32_t>(ConnectTimeout, INT_MAX)));
    } while (ready < 0 && errno == EINTR);
    const int fd = ready == 1 ? accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC) : -1;
    CloseListener();
    if (fd < 0) {
        lastError_ = "the FTP server did not open the data connection";
        return false;
    }
    PrepareSocket(data_, {}, 0);
    // Only the server we talk to may deliver the data.
    if (!data_.Adopt(fd) || data_.TargetAddress() != control_.TargetAddress()) {
        lastError_ = "a data connection came from another address than the FTP server's";
        data_.Disconnect();
        return false;
    }
    return true;
}

void TFtpClient::CloseListener() {
    listener_.Reset();
}

bool TFtpClient::OpenDataConnection() {
    // A proxy only carries connections we open, so through SOCKS5 or HTTP transfers stay passive.
    const TProxyType type = ProxyParams.ProxyType;
    if (!Passive && (type == ptNone || type == ptFtp)) return ListenForData();
    uint16_t port = 0;
    if (!(Command("EPSV") && replyCode_ == 229 && ParseEpsv(reply_, port))) {
        if (!Command("PASV")) return false;
        if (replyCode_ != 227 || !ParsePasv(reply_, port)) return Refused("passive mode");
    }
    // The data connection goes to the control connection's peer, never to an address the server names.
    std::string host = control_.TargetAddress();
    if (host.empty()) host = control_.Host;
    PrepareSocket(data_, host, port);
    if (data_.Connect(ConnectTimeout)) return true;
    lastError_ = "FTP data connection: " + data_.LastError();
    return false;
}

bool TFtpClient::OpenFile(const std::string& path) {
    data_.Disconnect();
    if (!Connected() || !FtpSafeText(path)) {
        lastError_ = Connected() ? "a path may not hold a line break" : "not connected";
        return false;
    }
    if (!SetType(Transfer == ftpBinary) || !OpenDataConnection()) return false;
    // REST must come right before the transfer command.
    const int64_t offset = restartOffset_;
    restartOffset_ = 0;
    if (offset > 0 && !Restart(offset)) return false;
    restartOffset_ = 0;
    bool ok = Command("RETR " + path, true);
    if (ok && replyCode_ != 125 && replyCode_ != 150) ok = Refused("to send " + path);
    if (ok && listener_) ok = AcceptData();
    if (!ok) {
        CloseListener();
        data_.Disconnect();
    }
    return ok;
}

void TFtpClient::Get(const std::string& path, TStream* stream) {
    if (!stream || !Connect()) return;
    fileSize_ = -1;
    modifiedTime_.clear();
    int64_t end = ContentRangeEnd;
    if (end <= 0 || OnFileInfo) {
        fileSize_ = GetFileSize(path);
        if (end <= 0) end = fileSize_;
    }
    if (OnFileInfo) {
        const std::string sizeError = lastError_;
        modifiedTime_ = GetModifiedTime(path);
        lastError_ = sizeError;
        if (!OnFileInfo(this)) {
            lastError_ = "The answer was refused: it is of another version of the file.";
            return;
        }
    }
    if (end <= 0) {
        if (end == 0) lastError_.clear();  // an empty file is complete as it is
        return;
    }
    const int64_t start = std::max<int64_t>(ContentRangeStart, 0);
    if (start > 0 && !Restart(start)) return;
    // A bounded part that ends where it starts (or before) holds nothing to fetch.
    if (start >= end) return;
    if (!OpenFile(path)) return;
    int64_t position = start;
    if (OnWorkBegin) OnWorkBegin(this, wmWrite, end);
    if (OnWork) OnWork(this, wmWrite, position);
    while (position < end) {
        char* const readInto = readBuffer();
        const int want =
            static_cast<int>(std::min<int64_t>(static_cast<int64_t>(buffer_.size()), end - position));
        const char* data = nullptr;
        // A stream that lends room gets the bytes straight from the socket, in large reads.
        int64_t room = std::min(end - position, kStreamRoomBytes);
        uint8_t* into = stream->Room(room);
        const int n =
            into ? data_.ReceiveInto(into, static_cast<int>(room)) : data_.Receive(readInto, want, data);
        if (n <= 0) {
            const std::string why = n == 0 ? "the server closed the data connection" : data_.LastError();
            lastError_ = why + " at byte " + std::to_string(position) + " of " + std::to_string(end);
            break;
        }
        const int64_t written = into ? stream->Commit(n) : stream->Write(data, n);
        position += written;
        if (OnWork) OnWork(this, wmWrite, position);
        if (written < n) lastError_ = "the data could not be stored at byte " + std::to_string(position);
    }
    if (position >= end) lastError_.clear();
    if (OnWorkEnd) OnWorkEnd(this, wmWrite);
    Disconnect();
}

}  // namespace sorrel
