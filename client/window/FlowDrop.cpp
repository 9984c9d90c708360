/*
 * Reads a link dragged onto the window out of its mime data, then tests it. ReadDroppedLink tries
 * the browser link format first, then the URI list, then plain text. It trims the address, strips
 * a ".url" ending from the title and uses the address as the title when none is left.
 * DroppedLinkAccepted then passes the address through IsDownloadUrl.
 */
#include "client/window/FlowDrop.h"

#include <QMimeData>
#include <QString>
#include <QStringList>

#include "client/links/URLResolve.h"
#include "platform/Text.h"

namespace sorrel {
namespace {

constexpr const char* kMozUrl = "text/x-moz-url";
constexpr const char* kUriList = "text/uri-list";

// Decodes UTF-16 by hand. A leading FE FF means big-endian; FF FE or no mark means little-endian,
// and either mark is skipped. A trailing odd byte is ignored. Example: bytes FF FE 41 00 00 00
// give "A".
QString utf16Text(const QByteArray& raw) {
    bool bigEndian = false;
    qsizetype at = 0;
    if (raw.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(raw[0]), b1 = static_cast<unsigned char>(raw[1]);
        if (b0 == 0xFE && b1 == 0xFF) bigEndian = true;
        if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0xFF && b1 == 0xFE)) at = 2;
    }
    QString text;
    for (; at + 1 < raw.size(); at += 2) {
        const auto lo = static_cast<unsigned char>(raw[at + (bigEndian ? 1 : 0)]);
        const auto hi = static_cast<unsigned char>(raw[at + (bigEndian ? 0 : 1)]);
        const char16_t unit = static_cast<char16_t>(hi << 8 | lo);
        // The source's terminating zero ends the text.
        if (unit == 0) break;
        text.append(QChar(unit));
    }
    return text;
}

std::string trimmed(const QString& text) {
    return TrimBlanks(text.toStdString());
}

}  // namespace

TDroppedLink ReadDroppedLink(const QMimeData& data) {
    TDroppedLink link;
    if (data.hasFormat(kMozUrl)) {
        const QString text = utf16Text(data.data(kMozUrl));
        // With no newline, left(-1) takes the whole text as the address and the title stays empty.
        const qsizetype newline = text.indexOf(u'\n');
        link.Address = trimmed(text.left(newline));
        if (newline >= 0) link.Title = trimmed(text.mid(newline + 1).section(u'\n', 0, 0));
    } else if (data.hasFormat(kUriList)) {
        const QStringList lines = QString::fromUtf8(data.data(kUriList)).split(u'\n');
        for (const QString& line : lines) {
            const std::string entry = trimmed(line);
            // Blank lines and lines starting with '#' are skipped, and only the first address
            // found is kept.
            if (entry.empty() || entry.front() == '#') continue;
            link.Address = entry;
            break;
        }
    } else if (data.hasText()) {
        link.Address = trimmed(data.text());
    }
    if (link.Address.empty()) return {};
    // A shortcut's file name: the title without its ending.
    if (link.Title.size() > 4 && AsciiLower(link.Title.substr(link.Title.size() - 4)) == ".url")
        link.Title.resize(link.Title.size() - 4);
    if (link.Title.empty()) link.Title = link.Address;
    return link;
}

bool DroppedLinkAccepted(const TDroppedLink& link) {
    return !link.Address.empty() && IsDownloadUrl(link.Address);
}

}  // namespace sorrel
