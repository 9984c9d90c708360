/*
 * Watches the clipboard for the main form: changed reads the text, LinkToOffer decides what, if
 * anything, to offer, and the result is put at the front of the form's RecentUrls before it goes
 * to OnOffer or the form's AddLink. Changes are ignored while the form is handing off or when the
 * clipboard holds no text.
 */
#include "client/window/ClipboardMonitor.h"

#include <QClipboard>
#include <QMimeData>
#include <exception>

#include "client/links/URLResolve.h"
#include "client/window/MainForm.h"
#include "common/Common.h"
#include "common/SystemOptionUnit.h"
#include "platform/DebugLog.h"

namespace sorrel {

TClipboardMonitor::TClipboardMonitor(TSorrelMainForm& form, QClipboard& clipboard)
    : QObject(&form), form_(form), clipboard_(clipboard) {}

void TClipboardMonitor::SetWatching(bool on) {
    // The early return keeps the signal from being connected twice, which would run changed twice
    // for each copy.
    if (on == watching_) return;
    watching_ = on;
    if (on)
        connect(&clipboard_, &QClipboard::dataChanged, this, &TClipboardMonitor::changed);
    else
        disconnect(&clipboard_, &QClipboard::dataChanged, this, &TClipboardMonitor::changed);
}

std::string TClipboardMonitor::LinkToOffer(const QString& clipboardText, const QString& recent) {
    std::string text = clipboardText.trimmed().toStdString();
    if (text.empty()) return {};
    const TNetDiskHosts hosts = NetDiskHosts();
    if (!hosts.SiteHost.empty() && text.find(hosts.SiteHost) != std::string::npos)
        text = MatchPickCode(text, true);
    if (text.empty()) return {};
    // Whole entries are compared, the newest one included (it has no ";" after it).
    if ((";" + recent + ";").contains(QString::fromStdString(";" + text + ";"))) return {};
    const bool taken = TSystemParam::IsMonitoredUrl(text) ||
                       (IsNetDiskFilePage(text) && !GetPickCodeFromUrl(text, false).empty()) ||
                       IsFileLink(text) || IsManagerSchemeUrl(text);
    return taken ? text : std::string();
}

void TClipboardMonitor::changed() {
    try {
        if (form_.HandOffInProgress() || !clipboard_.mimeData() || !clipboard_.mimeData()->hasText()) return;
        const std::string link = LinkToOffer(clipboard_.text(), form_.RecentUrls);
        if (link.empty()) return;
        const QString text = QString::fromStdString(link);
        // Recording the link before offering it stops the same copy from being offered again.
        form_.RecentUrls = form_.RecentUrls.isEmpty() ? text : text + ";" + form_.RecentUrls;
        if (OnOffer)
            OnOffer(link);
        else
            form_.AddLink(link);
    } catch (const std::exception&) {
        OutputDebugString("[Sorrel] Get ClipBoard Data Error");
    }
}

}  // namespace sorrel
