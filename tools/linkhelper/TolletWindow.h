// The link helper's main window: the link box and Analyse, the three line boxes with their copy
// buttons, the file name and SHA-1, the line and download-manager choice and Download.
//
// Thread rules: everything runs on the GUI thread; the request is asynchronous (TAnswerFetcher), and
// an answer for a link that has since changed is dropped. Message boxes open window-modal without
// blocking (objectName "TolletMessage").
#pragma once

#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <string>

#include "tools/linkhelper/AnswerFetcher.h"
#include "tools/linkhelper/DownloadTarget.h"
#include "tools/linkhelper/TolletSettings.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QRadioButton;

namespace tollet {

using TDownloadTargets = std::array<std::unique_ptr<IDownloadTarget>, dmCount>;

// One command target per manager, from the settings' command lines.
TDownloadTargets MakeDownloadTargets(const TTolletSettings& settings);

// True for an http, https or ftp address with a host: the only kind handed to another program.
bool IsWebAddress(const std::string& address);

class TTolletWindow : public QWidget {
    Q_OBJECT
public:
    TTolletWindow(TTolletSettings settings, TDownloadTargets targets, QWidget* parent = nullptr);
    ~TTolletWindow() override;

    // Opens the homepage; the desktop's handler unless the owner assigns another.
    std::function<void(const std::string&)> OnOpenAddress;
    // Runs after an answer (or a failure) has been shown; for tests and the benchmark.
    std::function<void()> OnAnalysed;

    void AnalyseLink();
    void OnLinkChanged();
    void StartDownload();
    void CopyUnicomLink();
    void CopyTelecomLink();
    void CopyBackupLink();
    void ShowAbout();
    void OpenHomepage();

    const std::string& ChosenLink() const { return chosenLink_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void showAnalysis(bool ok, const std::string& answer);
    void setLinkBoxes(const QString& text);
    QMessageBox* message(int icon, const QString& title, const QString& text);
    void sendTo(TDownloadManager manager, const std::string& link);

    TTolletSettings settings_;
    TDownloadTargets targets_;
    TAnswerFetcher fetcher_;
    std::string chosenLink_;

    QLineEdit* link_ = nullptr;
    std::array<QLineEdit*, 3> lineBoxes_{};
    QLineEdit* fileName_ = nullptr;
    QLineEdit* sha1_ = nullptr;
    std::array<QRadioButton*, 3> lineChoice_{};
    QComboBox* manager_ = nullptr;
    QLabel* homepage_ = nullptr;
};

}  // namespace tollet
