// TClipboardMonitor: while the WatchClipbord setting is on, every text copied to the clipboard that looks
// like a download (a monitored extension, a net-disk file page with a pick code, a file link, another
// download manager's link) is offered as a new task once: the window comes up with the new-task dialog.
// A net-disk page is first turned into its file-page address. Texts already in the window's recent
// addresses (its own copies and what was offered before) are not offered again.
//
// Window thread only; the clipboard's change signal arrives there.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>

class QClipboard;

namespace sorrel {

class TSorrelMainForm;

class TClipboardMonitor : public QObject {
    Q_OBJECT
public:
    TClipboardMonitor(TSorrelMainForm& form, QClipboard& clipboard);

    // Joins (true) or leaves (false) the clipboard's change notifications.
    void SetWatching(bool on);
    bool Watching() const { return watching_; }

    // The text to offer for a clipboard text, or empty when it is not offered; `recent` is the
    // window's ";"-separated recent addresses.
    static std::string LinkToOffer(const QString& clipboardText, const QString& recent);

    // How an offered link is added; unset: the window's own add with the new-task dialog.
    std::function<void(const std::string& url)> OnOffer;

private:
    void changed();

    TSorrelMainForm& form_;
    QClipboard& clipboard_;
    bool watching_ = false;
};

}  // namespace sorrel
