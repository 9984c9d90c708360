// The Favorites page and the sheet around it: shows the Favorites folder, lets the user choose a new
// one (Move), open it (View), show the default (Reset), and back the favorites up or restore them.
// Confirming the sheet records a changed folder, moves the contents when asked and offers to log off.
// Dialogs that leave the program (folder and file choosers, the file manager, logging off) are
// members the owner may replace; tests do. GUI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>
#include <functional>

class QLabel;

namespace caskel {

class TLogOff;

class CPropPageFavorite : public QWidget {
    Q_OBJECT
public:
    CPropPageFavorite(TLogOff& logOff, QWidget* parent = nullptr);

    // The sheet's OK; false keeps the sheet open (a refused folder, a failed registry write).
    bool Apply();

    std::function<QString()> OnChooseFolder;      // empty: cancelled
    std::function<QString()> OnChooseExportFile;  // empty: cancelled
    std::function<QString()> OnChooseImportFile;  // empty: cancelled
    std::function<void(const QString&)> OnOpenFolder;

private:
    void onMove();
    void onView();
    void onReset();
    void onExport();
    void onImport();
    bool ask(const QString& caption, const QString& text);
    void tell(const QString& caption, const QString& text, bool warning);
    QString favoritesFolder() const;

    TLogOff& logOff_;
    QLabel* folder_ = nullptr;  // 1005
};

// The modal sheet "Tavrin" with the page, OK and Cancel.
class TFavoriteSheet : public QDialog {
    Q_OBJECT
public:
    explicit TFavoriteSheet(TLogOff& logOff, QWidget* parent = nullptr);
    CPropPageFavorite* Page() const { return page_; }
    void accept() override;

private:
    CPropPageFavorite* page_;
};

}  // namespace caskel
