// The service's reasons in the window's language. Every line of the reasons table reads in Chinese,
// with its parts in place, whether it came with its closing stop or without; and every reason the
// service's sources set from a text of their own (a task's error, a worker's stop, the HTTP, FTP and
// socket clients' failures) is one the window shows in Chinese, so a reason written in one place
// without its line in the table fails here.
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/window/FailReasonText.h"
#include "common/FailReason.h"
#include "common/FailReasonTable.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;

bool hasChinese(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
    return false;
}

// The English words left in a shown reason, besides the names of protocols and modes that Chinese
// text writes as they are.
QStringList englishWords(const QString& text) {
    static const QRegularExpression word(QStringLiteral("[A-Za-z]{2,}[0-9]*"));
    static const QStringList kept = {
        QStringLiteral("FTP"),   QStringLiteral("HTTP"), QStringLiteral("http"),   QStringLiteral("https"),
        QStringLiteral("ftp"),   QStringLiteral("TLS"),  QStringLiteral("SOCKS5"), QStringLiteral("IPv4"),
        QStringLiteral("ASCII"), QStringLiteral("PORT")};
    QStringList left;
    for (QRegularExpressionMatchIterator it = word.globalMatch(text); it.hasNext();) {
        const QString found = it.next().captured();
        if (!kept.contains(found)) left << found;
    }
    return left;
}

// The text with %1, %2, %3 replaced by the parts.
QString withParts(QString text, const std::vector<QString>& parts) {
    for (size_t i = 0; i < parts.size(); ++i)
        text.replace(QStringLiteral("%%1").arg(i + 1), parts[i]);
    return text;
}

TEST(FailReasonTextTest, EveryLineOfTheTableReadsInChineseWithItsParts) {
    const std::vector<QString> parts = {QStringLiteral("127.0.0.1:8080"), QStringLiteral("4096"),
                                        QStringLiteral("550 Permission denied")};
    std::set<int> ids;
    for (const TFailReasonLine& line : FailReasonLines()) {
        EXPECT_TRUE(ids.insert(static_cast<int>(line.Id)).second) << line.English;
        const std::string english =
            FailReasonText(line.Id, {parts[0].toStdString(), parts[1].toStdString(), parts[2].toStdString()});
        ASSERT_EQ(english.find('%'), std::string::npos) << line.English;
        const QString chinese = withParts(QString::fromUtf8(line.Chinese), parts);
        EXPECT_TRUE(hasChinese(chinese)) << line.English;
        // Sent as written, as a kept reason (no closing stop), and lower-cased at its start.
        EXPECT_EQ(LocalFailReason(QString::fromStdString(english)), chinese) << english;
        EXPECT_EQ(LocalFailReason(QString::fromStdString(CleanFailReason(english))), chinese) << english;
    }
    EXPECT_EQ(ids.size(), FailReasonLines().size());
    // A part that is a reason of its own reads in Chinese too; the server's words stay as they came.
    const std::pair<std::string, QString> nested[] = {
        {FailReasonText(TFailReason::ConnectFailedBecause,
                        {"h:80", FailReasonText(TFailReason::Refused, {"127.0.0.1:80"})}),
         QStringLiteral("无法连接到 h:80：127.0.0.1:80 拒绝了连接")},
        {FailReasonText(TFailReason::FtpStoppedAt, {FailReasonText(TFailReason::FtpDataClosed), "10", "20"}),
         QStringLiteral("服务器关闭了数据连接（第 10 / 20 字节处）")},
        {FailReasonText(TFailReason::FtpRefused,
                        {FailReasonText(TFailReason::FtpRefusedSize, {"/a.bin"}), "550 No such file %1"}),
         QStringLiteral("FTP 服务器拒绝了查询 /a.bin 的大小：550 No such file %1")},
    };
    for (const auto& [given, shown] : nested)
        EXPECT_EQ(LocalFailReason(QString::fromStdString(given)), shown) << given;
}

// The index of the bracket that closes the one at `open`, past quoted text; the end when none.
size_t closingOf(const std::string& text, size_t open) {
    int depth = 0;
    bool quoted = false;
    for (size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\') ++i;
            if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if ((c == ')' || c == ']' || c == '}') && --depth == 0) {
            return i;
        }
    }
    return text.size();
}

std::vector<std::string> branchesOf(const std::string& expression);

// One reason as its source writes it: the string literals of a text built with "+", each other
// operand a part ("1"); a bracketed choice ("(a ? b : c)") is read as its last branch. `word` tells
// whether a literal holds a word.
std::string sampleOf(const std::string& expression, bool& word) {
    std::string sample;
    bool operand = false;  // a non-literal operand is under way
    for (size_t i = 0; i < expression.size(); ++i) {
        const char c = expression[i];
        if (c == '"') {
            size_t end = i + 1;
            for (; end < expression.size() && expression[end] != '"'; ++end) {
                if (expression[end] == '\\' && end + 1 < expression.size()) ++end;
                sample += expression[end];
                if (std::isalpha(static_cast<unsigned char>(expression[end]))) word = true;
            }
            i = end;
            operand = false;
        } else if (c == '(' || c == '[' || c == '{') {
            const size_t close = closingOf(expression, i);
            if (!operand) {
                const std::vector<std::string> branches =
                    branchesOf(expression.substr(i + 1, close > i ? close - i - 1 : 0));
                sample += branches.size() > 1 ? sampleOf(branches.back(), word) : "1";
                operand = true;
            }
            i = close;
        } else if (c == '+') {
            operand = false;
        } else if (!std::isspace(static_cast<unsigned char>(c)) && !operand) {
            sample += '1';
            operand = true;
        }
    }
    return sample;
}

// The argument (up to its closing bracket) or the assigned value (up to the semicolon) at `from`.
std::string expressionAt(const std::string& source, size_t from, bool call) {
    int depth = 0;
    bool quoted = false;
    for (size_t i = from; i < source.size(); ++i) {
        const char c = source[i];
        if (quoted) {
            if (c == '\\') ++i;
            if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '(') ++depth;
        if (c == ')' && depth-- == 0 && call) return source.substr(from, i - from);
        if (c == ';' && depth == 0 && !call) return source.substr(from, i - from);
        if (c == ',' && depth == 0 && call) return source.substr(from, i - from);
    }
    return {};
}

// The branches of a top-level "a ? b : c" (not "::"), else the expression itself.
std::vector<std::string> branchesOf(const std::string& expression) {
    std::vector<std::string> branches;
    int depth = 0;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < expression.size(); ++i) {
        const char c = expression[i];
        if (quoted) {
            if (c == '\\') ++i;
            if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '(') ++depth;
        if (c == ')') --depth;
        const bool scope = c == ':' && ((i + 1 < expression.size() && expression[i + 1] == ':') ||
                                        (i > 0 && expression[i - 1] == ':'));
        if (depth == 0 && (c == '?' || (c == ':' && !scope))) {
            branches.push_back(expression.substr(start, i - start));
            start = i + 1;
        }
    }
    branches.push_back(expression.substr(start));
    return branches;
}

TEST(FailReasonTextTest, EveryReasonTheSourcesWriteIsShownInChinese) {
    const fs::path root = SORREL_SOURCE_ROOT;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root / "service"))
        if (entry.path().extension() == ".cpp") files.push_back(entry.path());
    for (const char* name : {"SocketClient.cpp", "HTTPClient.cpp", "FtpClient.cpp", "ResolveUrlClass.cpp"})
        files.push_back(root / "common" / name);
    // Where a reason is set from text: the call (its first argument) or the assignment.
    struct TSite {
        const char* marker;
        bool call;
        const char* head;  // what the site puts before the text
        const char* tail;  // what the site adds after it
    };
    const TSite sites[] = {
        {"Fail(", true, "", ""},
        {"FailIo(", true, "", ""},
        {"FailSystem(", true, "", ": 1"},
        {"stopSelf(", true, "", ""},
        {"setError(", true, "", ""},
        {"setFailReason(", true, "", ""},
        {"lastError_ = ", false, "", ""},
        {"failReason_ = ", false, "", ""},
        // What the FTP server refused, inside its sentence with the server's reply (a code alone here).
        {"Refused(", true, "the FTP server refused ", ": 550"},
    };
    size_t checked = 0;
    for (const fs::path& file : files) {
        std::ifstream in(file);
        const std::string source(std::istreambuf_iterator<char>(in), {});
        for (const TSite& site : sites) {
            for (size_t at = source.find(site.marker); at != std::string::npos;
                 at = source.find(site.marker, at + 1)) {
                // A longer name that ends the same way (FailRead, Fail in "SocketFail(") is another call.
                if (at > 0 &&
                    (std::isalnum(static_cast<unsigned char>(source[at - 1])) || source[at - 1] == '_'))
                    continue;
                const std::string expression = expressionAt(source, at + std::strlen(site.marker), site.call);
                for (const std::string& branch : branchesOf(expression)) {
                    bool word = false;
                    const std::string sample = sampleOf(branch, word);
                    if (!word) continue;
                    ++checked;
                    const std::string reason = site.head + sample + site.tail;
                    const QString shown = LocalFailReason(QString::fromStdString(reason));
                    EXPECT_TRUE(hasChinese(shown)) << file.filename().string() << ": " << reason
                                                   << " is shown as " << shown.toStdString();
                    EXPECT_EQ(englishWords(shown), QStringList())
                        << file.filename().string() << ": " << reason << " is shown as "
                        << shown.toStdString();
                }
            }
        }
    }
    // The sources were read: the HTTP, FTP and socket clients alone set dozens.
    EXPECT_GT(checked, 60u);
}

}  // namespace
}  // namespace sorrel
