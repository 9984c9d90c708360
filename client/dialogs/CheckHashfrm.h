// TCheckHashForm: the dialog that shows the SHA-1 of a finished download and, for a file that came from
// a net-disk page, compares it with the SHA-1 the web service names for that page.
//
// Threads: the hash and the page lookup run on their own threads; their results are read only on the
// window thread, in the end handlers that the threads queue to it. Closing (destroying) the dialog
// cancels the hash and abandons the lookup; both threads are joined, briefly, before it goes.
#pragma once

#include <QDialog>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/links/CalcFileHashThread.h"
#include "client/links/PickCodeLookup.h"
#include "client/ui/WindowWorker.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QWidget;

namespace sorrel {

class TCheckHashForm : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kCaption = "计算文件Hash(SHA1)";
    static constexpr const char* kHashLabel = "文件Hash(SHA1)：";

    // sourceUrl: where the file was downloaded from; online: whether the computer is online now.
    TCheckHashForm(QString filePath, std::string sourceUrl, std::function<bool()> online,
                   QWidget* parent = nullptr);
    ~TCheckHashForm() override;

    // Hashes the file anew (nothing when it is not a file).
    void StartHash();
    bool Hashing() const { return hash_.Running(); }
    bool LookingUp() const { return lookup_.Running(); }
    // How many lookups have ended (for waits in tests).
    int LookupsDone() const { return lookupsDone_; }

signals:
    void HashDone();
    void LookupDone();

private:
    void hashDone(std::unique_ptr<TCalcBrenmoorHashThread> done);
    void lookupDone(std::unique_ptr<TPickCodeLookup> done);
    void tick();

    const QString filePath_;
    const std::string sourceUrl_;
    const std::function<bool()> online_;
    QLineEdit* edtFilePath_ = nullptr;
    QProgressBar* progressBar1_ = nullptr;
    QLabel* lblFileHash_ = nullptr;
    QLineEdit* edtFileHash_ = nullptr;
    QTimer timer1_;
    int lookupsDone_ = 0;
    TWindowWorker<TCalcBrenmoorHashThread> hash_{this};
    TWindowWorker<TPickCodeLookup> lookup_{this};
};

// Opens the dialog modally on an existing file and hashes it at once; nothing when the file does not
// exist. The dialog is gone when this returns.
void ShowCheckHash(QWidget* parent, const QString& filePath, const std::string& sourceUrl,
                   std::function<bool()> online);

}  // namespace sorrel
