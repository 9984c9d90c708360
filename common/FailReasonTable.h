// The service's own words for why a task or a source failed, in one table: each reason's id, the
// English text the service logs and sends, and the Chinese text the window shows for it. The client reads
// a reason it receives against this table, so a reason added here is shown in Chinese there. What a
// server said itself (an HTTP status line, an FTP reply) is not here: it travels and shows as it came,
// inside a reason as one of its parts.
// "%1", "%2", "%3" stand for a reason's parts (an address, a number, an inner reason); the Chinese text
// places the same parts. The client reads a reason without regard to case or a closing full stop, and
// tries the lines in this order, so a line whose text begins with a part goes after the ones it could
// swallow.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

// clang-format off
#define SORREL_FAIL_REASONS(X) \
    /* The task and its range workers. */ \
    X(FileChanged, "The file changed on the server; it is downloaded again from the start.", "服务器上的文件已更新，从头重新下载") \
    X(SizeChanged, "The file was replaced on the server and has another size: start the task again to download the new file from the start.", "服务器上的文件已更换，大小不同；请重新开始任务，将按新文件从头下载") \
    X(KeepsChanging, "The file keeps changing on the server.", "服务器上的文件一直在变化") \
    X(NotWebOrFtp, "the address is neither http, https nor ftp", "地址不是 http、https 或 ftp 地址") \
    X(WholeFilesOnly, "the server sends only whole files and the range does not start at 0", "服务器只发送整个文件，无法从中间位置下载") \
    X(MoreThanFile, "the server sent more than the file holds", "服务器发送的数据超出了文件大小") \
    X(StoppedSending, "the server stopped sending", "服务器停止了发送") \
    X(DeliveredNothing, "the server delivered nothing", "服务器没有发送任何数据") \
    /* Probing an address. */ \
    X(NoSize, "The server did not say how large the file is.", "服务器没有给出文件大小") \
    X(NetDiskSilent, "the net-disk service gave no answer for the code", "网盘服务没有应答这个提取码") \
    X(ProbeFailed, "the probe failed: %1", "探测文件失败：%1") \
    /* The HTTP client. */ \
    X(NotWebAddress, "The address is not a web address.", "地址不是网址") \
    X(AddressLineBreak, "The address contains a line break.", "地址中含有换行符") \
    X(ConnectFailedBecause, "Could not connect to %1: %2.", "无法连接到 %1：%2") \
    X(ConnectFailed, "Could not connect to %1.", "无法连接到 %1") \
    X(RequestLineBreak, "A request value contains a line break.", "请求中的值含有换行符") \
    X(SendFailed, "Could not send the request to %1.", "无法向 %1 发送请求") \
    X(InterimOnly, "The server sent only interim answers.", "服务器只发送了临时应答") \
    X(HeadTooLarge, "The server's answer head is too large.", "服务器的应答头过大") \
    X(TransferStopped, "The transfer was stopped.", "传输已停止") \
    X(NoAnswerInTime, "The server did not answer within %1 seconds.", "服务器在 %1 秒内没有应答") \
    X(NoAnswer, "The server did not answer", "服务器没有应答") \
    X(EndedEarlyOf, "The answer ended early (%1 bytes of %2 received)", "应答提前结束（收到 %1 / %2 字节）") \
    X(EndedEarly, "The answer ended early (%1 bytes received)", "应答提前结束（收到 %1 字节）") \
    X(OtherVersion, "The answer was refused: it is of another version of the file.", "应答被拒收：它属于文件的另一个版本") \
    X(WholeFileOnly, "The server sends only the whole file, not the part asked.", "服务器只发送整个文件，不发送所请求的部分") \
    X(PastEnd, "The part asked starts past the end of the file.", "请求的位置超出了文件末尾") \
    X(NoRangeSaid, "The server's answer does not say which part of the file it holds.", "服务器的应答没有说明文件位置") \
    X(OtherPart, "The server sent another part of the file than the one asked.", "服务器发送的不是所请求的文件部分") \
    X(NotStored, "The received data could not be stored.", "收到的数据无法保存") \
    X(ChunksMalformed, "The server's chunked answer is malformed.", "服务器的分块应答格式错误") \
    /* The connection. */ \
    X(ClosedHere, "the connection was closed by this side", "连接已由本机关闭") \
    X(NoHostName, "cannot resolve the host name \"%1\"", "无法解析主机名“%1”") \
    X(LoopbackOnly, "connections outside the loopback network are off: %1", "已禁止连接回环网络以外的地址：%1") \
    X(ConnectTimedOut, "no connection to %1 within %2", "%2内未能连接到 %1") \
    X(ConnectCancelled, "connecting to %1 was cancelled", "连接 %1 已取消") \
    X(Refused, "connection refused by %1", "%1 拒绝了连接") \
    X(NoSocket, "cannot open a socket: %1", "无法打开套接字：%1") \
    X(SocketSetup, "cannot set up the socket: %1", "无法设置套接字：%1") \
    X(CannotConnect, "cannot connect to %1: %2", "无法连接到 %1：%2") \
    X(Socks5NotIpv4, "the SOCKS5 proxy must be given as an IPv4 address, not \"%1\"", "SOCKS5 代理必须是 IPv4 地址，而不是“%1”") \
    X(Socks5NoGreeting, "the SOCKS5 proxy did not answer the greeting", "SOCKS5 代理没有应答") \
    X(Socks5NoConnectAnswer, "the SOCKS5 proxy did not answer the connect request", "SOCKS5 代理没有应答连接请求") \
    X(NotSocks5, "the proxy does not speak SOCKS5", "代理服务器不是 SOCKS5 代理") \
    X(Socks5NoMethod, "the SOCKS5 proxy accepts none of the login methods offered", "SOCKS5 代理不接受所提供的登录方式") \
    X(Socks5LoginTooLong, "the SOCKS5 user name and password may have at most 255 bytes each", "SOCKS5 用户名和密码各自最多 255 字节") \
    X(Socks5LoginRefused, "the SOCKS5 proxy refused the user name or password", "SOCKS5 代理拒绝了用户名或密码") \
    X(Socks5CannotConnect, "the SOCKS5 proxy could not connect to %1", "SOCKS5 代理无法连接到 %1") \
    X(Socks5Malformed, "the SOCKS5 proxy sent a malformed answer", "SOCKS5 代理的应答格式错误") \
    X(HostLineBreak, "the host name is empty or holds a line break", "主机名为空或含有换行符") \
    X(ProxyLoginLineBreak, "the proxy user name or password holds a line break", "代理用户名或密码含有换行符") \
    X(TunnelNoAnswer, "the HTTP proxy did not answer the tunnel request", "HTTP 代理没有应答连接请求") \
    X(TunnelRefused, "the HTTP proxy refused the tunnel: %1", "HTTP 代理拒绝建立连接：%1") \
    X(TlsNoCertificates, "TLS cannot start: the trusted certificates cannot be read", "无法启动 TLS：无法读取受信任的证书") \
    X(TlsNoMemory, "TLS cannot start: out of memory", "无法启动 TLS：内存不足") \
    X(TlsBadAddress, "TLS cannot start for the address %1", "无法对地址 %1 启动 TLS") \
    X(TlsBadHostName, "TLS cannot start for the host name \"%1\"", "无法对主机名“%1”启动 TLS") \
    X(TlsHandshakeFailed, "TLS handshake with %1 failed: %2", "与 %1 的 TLS 握手失败：%2") \
    X(TlsHandshakeSlow, "TLS handshake with %1 took longer than %2", "与 %1 的 TLS 握手超过了 %2") \
    X(TlsHandshakeCancelled, "TLS handshake with %1 was cancelled", "与 %1 的 TLS 握手已取消") \
    X(TlsFailed, "TLS connection to %1 failed: %2", "与 %1 的 TLS 连接失败：%2") \
    X(NotConnected, "not connected", "未连接") \
    X(ReceiveFailed, "receiving failed: %1", "接收失败：%1") \
    X(NoDataInTime, "no data came within %1", "%1内没有收到数据") \
    X(SendFailedBecause, "sending failed: %1", "发送失败：%1") \
    X(SendStalled, "sending stalled for %1", "发送停滞了 %1") \
    X(PeerClosedEarly, "the peer closed the connection early", "对方提前关闭了连接") \
    /* The FTP client. */ \
    X(FtpRefused, "the FTP server refused %1: %2", "FTP 服务器拒绝了%1：%2") \
    /* What the FTP server refused: the first part of FtpRefused. */ \
    X(FtpRefusedSession, "the session", "建立会话") \
    X(FtpRefusedLogin, "the login", "登录") \
    X(FtpRefusedBinary, "binary mode", "二进制传输模式") \
    X(FtpRefusedAscii, "ASCII mode", "ASCII 传输模式") \
    X(FtpRefusedResume, "to resume at %1", "从第 %1 字节处续传") \
    X(FtpRefusedSize, "the size of %1", "查询 %1 的大小") \
    X(FtpRefusedActive, "active mode (PORT)", "主动模式（PORT）") \
    X(FtpRefusedPassive, "passive mode", "被动模式") \
    X(FtpRefusedSend, "to send %1", "发送 %1") \
    X(FtpNoHost, "no FTP host given", "没有给出 FTP 主机") \
    X(FtpLoginLineBreak, "the host, user name or password holds a line break", "主机名、用户名或密码含有换行符") \
    X(FtpNoBrowserProxy, "the browser's proxy settings are not available here", "这里无法使用浏览器的代理设置") \
    X(FtpClosed, "the FTP server closed the connection", "FTP 服务器关闭了连接") \
    X(FtpCommandLineBreak, "a command line may not hold a line break", "命令行中不能含有换行符") \
    X(FtpNoAnswer, "the FTP server did not answer %1: %2", "FTP 服务器没有应答 %1：%2") \
    X(ConnectionEnded, "the connection ended", "连接已结束") \
    X(FtpPathLineBreak, "a path may not hold a line break", "路径中不能含有换行符") \
    X(FtpSizeNotNumber, "the FTP server's size answer is not a number: %1", "FTP 服务器应答的文件大小不是数字：%1") \
    X(FtpActiveNeedsIpv4, "active mode needs an IPv4 control connection", "主动模式需要 IPv4 控制连接") \
    X(FtpCannotListen, "cannot listen for the FTP data connection", "无法监听 FTP 数据连接") \
    X(FtpNoDataConnection, "the FTP server did not open the data connection", "FTP 服务器没有打开数据连接") \
    X(FtpDataFromElsewhere, "a data connection came from another address than the FTP server's", "数据连接来自 FTP 服务器以外的地址") \
    X(FtpDataConnection, "FTP data connection: %1", "FTP 数据连接：%1") \
    X(FtpDataClosed, "the server closed the data connection", "服务器关闭了数据连接") \
    X(FtpNotStoredAt, "the data could not be stored at byte %1", "数据无法保存（第 %1 字节处）") \
    /* Lines that begin with a part: after every line they could swallow. */ \
    X(ClosedAfter, "%1: the server closed the connection.", "%1：服务器关闭了连接") \
    X(NoDataAfter, "%1: no data arrived within %2 seconds.", "%1：%2 秒内没有收到数据") \
    X(FtpStoppedAt, "%1 at byte %2 of %3", "%1（第 %2 / %3 字节处）") \
    X(WithinSeconds, "%1 within %2 seconds.", "%1（已等待 %2 秒）")
// clang-format on

namespace sorrel {

enum class TFailReason {
#define SORREL_FAIL_REASON_ID(id, english, chinese) id,
    SORREL_FAIL_REASONS(SORREL_FAIL_REASON_ID)
#undef SORREL_FAIL_REASON_ID
};

struct TFailReasonLine {
    TFailReason Id;
    const char* English;
    const char* Chinese;  // UTF-8
};

// Every line of the table, in its order.
std::span<const TFailReasonLine> FailReasonLines();

// The reason's English text with its parts in place of %1, %2, ... (a part missing leaves its mark).
std::string FailReasonText(TFailReason id, std::initializer_list<std::string_view> parts = {});

}  // namespace sorrel
