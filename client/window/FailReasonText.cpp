#include "client/window/FailReasonText.h"

#include <QRegularExpression>
#include <utility>
#include <vector>

namespace sorrel {
namespace {

struct TKind {
    const char* pattern;  // over the whole reason, without its closing full stop
    const char* text;     // %1, %2: the pattern's captures
};

// The socket's and the HTTP client's own words, in the order they are tried.
const TKind kKinds[] = {
    {R"re(connection refused by (\S+))re", "%1 拒绝了连接"},
    {R"re(no connection to (\S+) within (.+))re", "%2内未能连接到 %1"},
    {R"re(cannot resolve the host name "(.*)")re", "无法解析主机名“%1”"},
    {R"re(connecting to (\S+) was cancelled)re", "连接 %1 已取消"},
    {R"re(the connection was closed by this side)re", "连接已由本机关闭"},
    {R"re(TLS handshake with (\S+) failed: (.*))re", "与 %1 的 TLS 握手失败：%2"},
    {R"re(TLS handshake with (\S+) took longer than (.+))re", "与 %1 的 TLS 握手超过了 %2"},
    {R"re(the HTTP proxy refused the tunnel: (.*))re", "HTTP 代理拒绝建立连接：%1"},
    {R"re(the HTTP proxy did not answer the tunnel request)re", "HTTP 代理没有应答连接请求"},
    {R"re(the SOCKS5 proxy refused the user name or password)re", "SOCKS5 代理拒绝了用户名或密码"},
    {R"re(the SOCKS5 proxy could not connect to (.+))re", "SOCKS5 代理无法连接到 %1"},
    {R"re(the SOCKS5 proxy did not answer .*)re", "SOCKS5 代理没有应答"},
    {R"re(the proxy does not speak SOCKS5)re", "代理服务器不是 SOCKS5 代理"},
    {R"re(Could not send the request to (\S+))re", "无法向 %1 发送请求"},
    {R"re(The transfer was stopped)re", "传输已停止"},
    {R"re(The server did not say how large the file is)re", "服务器没有给出文件大小"},
    {R"re(The server sent another part of the file than the one asked)re",
     "服务器发送的不是所请求的文件部分"},
    {R"re(The part asked starts past the end of the file)re", "请求的位置超出了文件末尾"},
    {R"re(The server's answer does not say which part of the file it holds)re",
     "服务器的应答没有说明文件位置"},
    {R"re(The server's answer head is too large)re", "服务器的应答头过大"},
    {R"re(The server's chunked answer is malformed)re", "服务器的分块应答格式错误"},
    {R"re(The server sent only interim answers)re", "服务器只发送了临时应答"},
    {R"re(The received data could not be stored)re", "收到的数据无法保存"},
    {R"re((?:HTTP|The server answered) 401\b.*)re", "服务器要求登录（HTTP 401）"},
    {R"re((?:HTTP|The server answered) 403\b.*)re", "服务器拒绝访问（HTTP 403）"},
    {R"re((?:HTTP|The server answered) 404\b.*)re", "服务器上没有这个文件（HTTP 404）"},
    {R"re((?:HTTP|The server answered) 416\b.*)re", "服务器不接受所请求的范围（HTTP 416）"},
    {R"re((?:HTTP|The server answered) (5\d\d)\b.*)re", "服务器内部出错（HTTP %1）"},
    {R"re((?:HTTP|The server answered) (\d\d\d)\b ?(.*))re", "服务器应答：%1 %2"},
};

QString localKind(const QString& reason) {
    // Compiled once: reasons are looked at on every tick of the list.
    static const std::vector<std::pair<QRegularExpression, QString>> kinds = [] {
        std::vector<std::pair<QRegularExpression, QString>> made;
        for (const TKind& kind : kKinds)
            made.emplace_back(
                QRegularExpression(QRegularExpression::anchoredPattern(QString::fromUtf8(kind.pattern))),
                QString::fromUtf8(kind.text));
        return made;
    }();
    for (const auto& [pattern, local] : kinds) {
        const QRegularExpressionMatch match = pattern.match(reason);
        if (!match.hasMatch()) continue;
        QString text = local;
        for (int i = 1; i <= match.lastCapturedIndex(); ++i)
            text = text.arg(match.captured(i));
        return text.trimmed();
    }
    return {};
}

}  // namespace

QString LocalFailReason(const QString& reason) {
    QString text = reason.trimmed();
    while (text.endsWith(u'.'))
        text.chop(1);
    if (text.isEmpty()) return reason;
    // "Could not connect to H:P: <the socket's reason>": the address, then the reason in its own words.
    static const QRegularExpression connect(
        QRegularExpression::anchoredPattern(QStringLiteral(R"re(Could not connect to (\S+?)(?:: (.*))?)re")));
    if (const QRegularExpressionMatch m = connect.match(text); m.hasMatch()) {
        const QString inner = m.captured(2);
        const QString local = inner.isEmpty() ? QString() : localKind(inner);
        return QStringLiteral("无法连接到 %1").arg(m.captured(1)) +
               (inner.isEmpty() ? QString() : QStringLiteral("：") + (local.isEmpty() ? inner : local));
    }
    const QString local = localKind(text);
    return local.isEmpty() ? reason : local;
}

}  // namespace sorrel
