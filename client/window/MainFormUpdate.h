// TMainFormUpdate: the new-version notice (1031) and the update package. The package is downloaded through
// the service into the data folder's Update folder; when the service says it finished (notice 1030 with
// wParam 1) it runs only after its detached signature verifies: the package's address + ".sig" (64 bytes,
// raw or Base64), Ed25519 over the whole file, against the public key of [Update] PublicKey in Syscfg.ini
// (32 bytes, Base64). Without a key, or when the signature is missing or wrong, the package stays where
// it is and the person is told where.
//
// Threads: everything runs on the window thread except the signature's download, which runs on a worker
// of its own and hands its result back through the event loop. The destructor breaks that download and
// waits for the worker.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sorrel {

class TDM;
class THTTPClient;

class TMainFormUpdate : public QObject {
    Q_OBJECT
public:
    enum class TChoice { Now, Later, Never };
    struct TOffer {
        std::string FileUrl, Version;  // UpFileUrl and UpVerStr
    };
    static constexpr const char* kSection = "Update";
    static constexpr const char* kPublicKeyKey = "PublicKey";

    TMainFormUpdate(TDM& dm, QWidget* window, QObject* parent = nullptr);
    ~TMainFormUpdate() override;

    // Notice 1031: the version that must be installed, the newest one, and the name=value lines.
    void NewVersionAvailable(uint32_t required, uint32_t newest, const std::string& text);
    // Notice 1030 with wParam 1: the package lies at `path`.
    void PackageFinished(const std::string& path);

    bool Requested() const { return requested_; }
    bool Declined() const { return declined_; }

    // Seams that tests set. Unset: the three-button question box; a detached `package /S`; the window's
    // quiet close; a message box.
    std::function<TChoice(const std::string& version)> OnAskChoice;
    std::function<bool(const std::string& package)> OnRunPackage;
    std::function<void()> OnQuit;
    std::function<void(const QString& caption, const QString& text)> OnMessage;

    static TOffer ParseOffer(const std::string& text);
    // Creates the folder when missing and deletes every file in it, four folder levels deep (links are
    // removed, never followed). Errors are ignored.
    static void EmptyUpdateFolder(const std::string& folder);
    // True when `signature` (64 bytes raw, or their Base64) is the Ed25519 signature of the file's bytes
    // under `publicKeyBase64`; otherwise false with the reason.
    static bool VerifyPackage(const std::string& file, const std::string& signature,
                              const std::string& publicKeyBase64, std::string& why);

private:
    TChoice askChoice(const std::string& version);
    void download(const TOffer& offer);
    void verified(const std::string& path, bool ok, const std::string& why);
    void tell(const QString& caption, const QString& text);
    void stopFetch();

    TDM& dm_;
    QPointer<QWidget> window_;
    bool requested_ = false;  // a question is open or a package is on its way
    bool declined_ = false;   // "不再提示" in this process
    bool started_ = false;    // the package was started: notices are ignored from now on
    std::string fileUrl_;     // the address of the package being downloaded
    uint64_t adds_ = 0;       // packages asked for so far: a late answer to an earlier one is told apart
    std::mutex fetchLock_;
    THTTPClient* fetchClient_ = nullptr;  // guarded by fetchLock_; set while the signature downloads
    std::thread fetch_;
};

}  // namespace sorrel
