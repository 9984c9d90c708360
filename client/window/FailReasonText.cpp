#include "client/window/FailReasonText.h"

#include <QRegularExpression>
#include <QStringList>
#include <utility>
#include <vector>

#include "common/FailReasonTable.h"

namespace sorrel {
namespace {

// A server's HTTP status as the network layer reports it: named in Chinese, the server's own words kept.
struct TStatusKind {
    const char* pattern;  // over the whole reason, without its closing full stop
    const char* text;     // %1, %2: the pattern's captures
};
const TStatusKind kStatusKinds[] = {
    {R"re((?:HTTP|The server answered) 401\b.*)re", "服务器要求登录（HTTP 401）"},
    {R"re((?:HTTP|The server answered) 403\b.*)re", "服务器拒绝访问（HTTP 403）"},
    {R"re((?:HTTP|The server answered) 404\b.*)re", "服务器上没有这个文件（HTTP 404）"},
    {R"re((?:HTTP|The server answered) 416\b.*)re", "服务器不接受所请求的范围（HTTP 416）"},
    {R"re((?:HTTP|The server answered) (5\d\d)\b.*)re", "服务器内部出错（HTTP %1）"},
    {R"re((?:HTTP|The server answered) (\d\d\d)\b ?(.*))re", "服务器应答：%1 %2"},
};

struct TKind {
    QRegularExpression pattern;
    QString text;
    bool partsAreReasons;  // a service reason's parts may be reasons of their own
};

QString withoutClosingStops(QString text) {
    text = text.trimmed();
    while (text.endsWith(u'.'))
        text.chop(1);
    return text;
}

// The service's reasons as patterns: its English text with each %N a part.
QRegularExpression reasonPattern(const QString& english) {
    static const QRegularExpression mark(QStringLiteral("%[1-9]"));
    QString pattern;
    qsizetype from = 0;
    for (QRegularExpressionMatchIterator it = mark.globalMatch(english); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        pattern +=
            QRegularExpression::escape(english.mid(from, m.capturedStart() - from)) + QStringLiteral("(.+?)");
        from = m.capturedEnd();
    }
    pattern += QRegularExpression::escape(english.mid(from));
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern),
                              QRegularExpression::CaseInsensitiveOption);
}

const std::vector<TKind>& kinds() {
    // Compiled once: reasons are looked at on every tick of the list.
    static const std::vector<TKind> made = [] {
        std::vector<TKind> list;
        for (const TStatusKind& kind : kStatusKinds)
            list.push_back(
                {QRegularExpression(QRegularExpression::anchoredPattern(QString::fromUtf8(kind.pattern))),
                 QString::fromUtf8(kind.text), false});
        for (const TFailReasonLine& line : FailReasonLines())
            list.push_back({reasonPattern(withoutClosingStops(QString::fromUtf8(line.English))),
                            QString::fromUtf8(line.Chinese), true});
        return list;
    }();
    return made;
}

}  // namespace

QString LocalFailReason(const QString& reason) {
    const QString text = withoutClosingStops(reason);
    if (text.isEmpty()) return reason;
    for (const TKind& kind : kinds()) {
        const QRegularExpressionMatch match = kind.pattern.match(text);
        if (!match.hasMatch()) continue;
        // Each part in one pass, so a part's own text is never read as a mark.
        QStringList parts;
        for (int i = 1; i <= match.lastCapturedIndex(); ++i)
            parts << (kind.partsAreReasons ? LocalFailReason(match.captured(i)) : match.captured(i));
        QString local;
        for (qsizetype i = 0; i < kind.text.size(); ++i) {
            const qsizetype part = i + 1 < kind.text.size() ? kind.text[i + 1].digitValue() - 1 : -1;
            if (kind.text[i] == u'%' && part >= 0 && part < parts.size()) {
                local += parts[part];
                ++i;
            } else {
                local += kind.text[i];
            }
        }
        return local.trimmed();
    }
    return reason;
}

}  // namespace sorrel
