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
    buffer_.assign(std::max<uint32_t>(size, 1), 0);
}

void TFtpClient::PrepareSocket(TClientSocket& socket, const std::string& host, uint16_t port) {
    socket.Host = host;
    socket.Port = port;
    socket.RecvTimeOut = RecvTimeOut;
    socket.SendTimeOut = SendTimeOut;
    socket.Secure = 0;
    // An FTP proxy is a plain FTP server to us; SOCKS5 and HTTP proxies carry the connections.
    const bool carried = ProxyParams.ProxyType == ptSocket5 || ProxyParams.ProxyType == ptHTTP;
    socket.Proxy = carried ? &ProxyParams : nullptr;
    socket.TunnelHttpProxy = ProxyParams.ProxyType == ptHTTP;
}

bool TFtpClient::Connect() {
    if (Connected()) return true;
    if (!FtpSafeText(Host) || !FtpSafeText(UserName) || !FtpSafeText(PassWord) || Host.empty()) return false;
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
            return false;  // the browser's settings do not exist here
    }
    controlPending_.clear();
    restartOffset_ = 0;
    bool ok = control_.Connect(ConnectTimeout) && ReadReply() && replyCode_ == 220 && Command("USER " + user);
    if (ok && replyCode_ == 331) ok = Command("PASS " + PassWord);
    ok = ok && replyCode_ == 230;
    if (!ok) {
        control_.Disconnect();
        return false;
    }
    if (OnConnected) OnConnected(this);
    return true;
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
    if (!FtpSafeText(line)) return false;
    const std::string bytes = Utf8ToOem(line) + "\r\n";
    if (!control_.SendAll(bytes.data(), bytes.size()) || !ReadReply()) return false;
    // A preliminary reply (1xx) to anything but a transfer is followed by the real one.
    while (!transfer && replyCode_ < 200)
        if (!ReadReply()) return false;
    return true;
}

bool TFtpClient::SendCommand(const std::string& command) {
    return Connected() && Command(command) && replyCode_ < 400;
}

bool TFtpClient::SetType(bool binary) {
    return Command(binary ? "TYPE I" : "TYPE A") && replyCode_ == 200;
}

bool TFtpClient::Restart(int64_t offset) {
    if (!Connected() || !Command("REST " + std::to_string(offset)) || replyCode_ != 350) return false;
    restartOffset_ = offset;
    return true;
}

bool TFtpClient::SupportsResume() {
    if (!Restart(1)) return false;
    Restart(0);
    return true;
}

int64_t TFtpClient::GetFileSize(const std::string& path) {
    if (!Connected() || !FtpSafeText(path) || !SetType(true)) return -1;
    if (!Command("SIZE " + path) || replyCode_ != 213) return -1;
    int64_t size = -1;
    const auto value = reply_.size() > 4 ? reply_.substr(4) : std::string();
    return ParseNumber(value, size) && size >= 0 ? size : -1;
}

bool TFtpClient::ListenForData() {
    CloseListener();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t len = sizeof local;
    if (inet_pton(AF_INET, control_.LocalAddress().c_str(), &local.sin_addr) != 1) return false;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return false;
    const uint32_t address = ntohl(local.sin_addr.s_addr);
    const uint16_t port = ntohs(local.sin_port);
    const std::string line = "PORT " + std::to_string(address >> 24) + "," +
                             std::to_string((address >> 16) & 255) + "," +
                             std::to_string((address >> 8) & 255) + "," + std::to_string(address & 255) +
                             "," + std::to_string(port >> 8) + "," + std::to_string(port & 255);
    return Command(line) && replyCode_ == 200;
}

bool TFtpClient::AcceptData() {
    pollfd waiting{listener_, POLLIN, 0};
    int ready;
    do {
        ready = poll(&waiting, 1, static_cast<int>(std::min<uint32_t>(ConnectTimeout, INT_MAX)));
    } while (ready < 0 && errno == EINTR);
    const int fd = ready == 1 ? accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    CloseListener();
    if (fd < 0) return false;
    PrepareSocket(data_, {}, 0);
    // Only the server we talk to may deliver the data.
    if (!data_.Adopt(fd) || data_.TargetAddress() != control_.TargetAddress()) {
        data_.Disconnect();
        return false;
    }
    return true;
}

void TFtpClient::CloseListener() {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
}

bool TFtpClient::OpenDataConnection() {
    // A proxy only carries connections we open, so through SOCKS5 or HTTP transfers stay passive.
    const TProxyType type = ProxyParams.ProxyType;
    if (!Passive && (type == ptNone || type == ptFtp)) return ListenForData();
    uint16_t port = 0;
    if (!(Command("EPSV") && replyCode_ == 229 && ParseEpsv(reply_, port)) &&
        !(Command("PASV") && replyCode_ == 227 && ParsePasv(reply_, port)))
        return false;
    // The data connection goes to the control connection's peer, never to an address the server names.
    std::string host = control_.TargetAddress();
    if (host.empty()) host = control_.Host;
    PrepareSocket(data_, host, port);
    return data_.Connect(ConnectTimeout);
}

bool TFtpClient::OpenFile(const std::string& path) {
    data_.Disconnect();
    if (!Connected() || !FtpSafeText(path) || !SetType(Transfer == ftpBinary) || !OpenDataConnection())
        return false;
    // REST must come right before the transfer command.
    const int64_t offset = restartOffset_;
    restartOffset_ = 0;
    if (offset > 0 && !Restart(offset)) return false;
    restartOffset_ = 0;
    if (!Command("RETR " + path, true) || (replyCode_ != 125 && replyCode_ != 150) ||
        (listener_ >= 0 && !AcceptData())) {
        CloseListener();
        data_.Disconnect();
        return false;
    }
    return true;
}

void TFtpClient::Get(const std::string& path, TStream* stream) {
    if (!stream || !Connect()) return;
    const int64_t end = ContentRangeEnd > 0 ? ContentRangeEnd : GetFileSize(path);
    if (end <= 0) return;
    const int64_t start = std::max<int64_t>(ContentRangeStart, 0);
    if (start > 0 && !Restart(start)) return;
    // A bounded part that ends where it starts (or before) holds nothing to fetch.
    if (start >= end) return;
    if (!OpenFile(path)) return;
    int64_t position = start;
    if (OnWorkBegin) OnWorkBegin(this, wmWrite, end);
    if (OnWork) OnWork(this, wmWrite, position);
    while (position < end) {
        const int want =
            static_cast<int>(std::min<int64_t>(static_cast<int64_t>(buffer_.size()), end - position));
        const int n = data_.Receive(buffer_.data(), want);
        if (n <= 0) break;
        position += stream->Write(buffer_.data(), n);
        if (OnWork) OnWork(this, wmWrite, position);
    }
    if (OnWorkEnd) OnWorkEnd(this, wmWrite);
    Disconnect();
}

}  // namespace sorrel
