// TAboutForm: the about box, a borderless skinned panel with the banner, the product line, two lines of
// our own and the product's web address (a setting; the link is hidden while it is empty). The whole
// panel drags the box; "关闭", the skinned close button and Esc close it.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <functional>

namespace sorrel {

class TSkinButton;

class TAboutForm : public QDialog {
    Q_OBJECT
public:
    TAboutForm(const QString& webAddress, QWidget* parent = nullptr);

    // How the address is opened (tests record it); unset: the default browser.
    std::function<void(const QUrl& url)> OnOpenUrl;

    QLabel* imgBanner = nullptr;
    QLabel* lbl4 = nullptr;
    QLabel* lblLine1 = nullptr;
    QLabel* lblLine2 = nullptr;
    QLabel* lblURL = nullptr;
    QPushButton* btnOK = nullptr;
    TSkinButton* btnClose = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace sorrel
