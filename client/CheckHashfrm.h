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

class QLabel;
class QLineEdit;
class QProgressBar;
class QWidget;

namespace sorrel {

class TCalcBrenmoorHashThread;
class TPickCodeLookup;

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
    bool Hashing() const { return hash_ != nullptr; }
    bool LookingUp() const { return lookup_ != nullptr; }
    // How many lookups have ended (for waits in tests).
    int LookupsDone() const { return lookupsDone_; }

signals:
    void HashDone();
    void LookupDone();

private:
    void hashDone();
    void lookupDone();
    void tick();

    const QString filePath_;
    const std::string sourceUrl_;
    const std::function<bool()> online_;
    QLineEdit* edtFilePath_ = nullptr;
    QProgressBar* progressBar1_ = nullptr;
    QLabel* lblFileHash_ = nullptr;
    QLineEdit* edtFileHash_ = nullptr;
    QTimer timer1_;
    uint64_t hashGeneration_ = 0;
    uint64_t lookupGeneration_ = 0;
    int lookupsDone_ = 0;
    std::unique_ptr<TCalcBrenmoorHashThread> hash_;
    std::unique_ptr<TPickCodeLookup> lookup_;
};

// Opens the dialog modally on an existing file and hashes it at once; nothing when the file does not
// exist. The dialog is gone when this returns.
void ShowCheckHash(QWidget* parent, const QString& filePath, const std::string& sourceUrl,
                   std::function<bool()> online);

}  // namespace sorrel
