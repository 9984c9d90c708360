/*
 * Handles the new-version notice and the finished update package. NewVersionAvailable parses the
 * name=value offer, then downloads at once, asks, or does nothing, depending on whether the
 * required and newest versions match and on LiveUpdateType. download empties the Update folder,
 * asks the service to add the package task, and remembers its address in fileUrl_. PackageFinished
 * takes a file inside that folder, fetches address + ".sig" on a worker thread, verifies the
 * Ed25519 signature, and hands the result to verified on the window thread. verified either tells
 * the person where the unchecked package lies, or stops all tasks, runs the package and asks to
 * quit.
 */
#include "client/window/MainFormUpdate.h"

#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>

#include <QMessageBox>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "client/channel/DataModulefrm.h"
#include "client/ui/ServiceAsk.h"
#include "client/window/MainFormNotices.h"
#include "common/CommonFunc.h"
#include "common/FTPTypes.h"
#include "common/HTTPClient.h"
#include "common/StrEnCoding.h"
#include "common/Streams.h"
#include "common/SystemOptionUnit.h"
#include "platform/DebugLog.h"
#include "platform/IniFile.h"
#include "platform/Text.h"

// environ is passed to posix_spawn so the started package inherits this process's environment.
extern char** environ;

namespace sorrel {
namespace fs = std::filesystem;
namespace {

// An Ed25519 signature is 64 bytes and its public key is 32 bytes.
constexpr size_t kSignatureSize = 64;
constexpr size_t kKeySize = 32;

// Exactly `size` bytes of Base64 between blanks; empty otherwise. Nothing is decoded before the
// length is known to fit.
// Keys of small order (the identity, the points of order 2, 4 and 8, and the non-canonical encodings of
// the identity's neighbours): with one, a signature can be made that verifies without the private key,
// so such a key verifies nothing. The sign bit is ignored, as the encodings with it set are the same
// points or none.
bool isSmallOrderKey(const std::string& key) {
    static constexpr unsigned char kSmallOrder[][kKeySize] = {
        {0x00},
        {0x01},
        {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
         0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
        {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
         0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
        {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
        {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
        {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    };
    // The key is compared with each listed encoding byte by byte, with the top bit of its last
    // byte masked off first; VerifyPackage calls this only with a non-empty result of
    // decodeExactly(…, kKeySize).
    for (const auto& bad : kSmallOrder) {
        bool same = true;
        for (size_t i = 0; i < kKeySize && same; ++i) {
            const auto byte = static_cast<unsigned char>(key[i]);
            same = (i + 1 == kKeySize ? (byte & 0x7f) : byte) == bad[i];
        }
        if (same) return true;
    }
    return false;
}

// Blanks around the text are trimmed before decoding; VerifyPackage treats an empty result as the
// wrong length.
std::string decodeExactly(const std::string& text, size_t size) {
    std::string out;
    Base64DecodeExactly(TrimBlanks(text), size, out);
    return out;
}

bool spawnDetached(const std::string& program, const std::vector<std::string>& arguments) {
    // posix_spawn takes a null-terminated array of non-const pointers; program and arguments
    // outlive the call.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // POSIX_SPAWN_SETSID starts the child in a session of its own; its pid is never waited for.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int result = posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    // Only a failure to start is reported; the package's exit status is never collected.
    return result == 0;
}

}  // namespace

TMainFormUpdate::TMainFormUpdate(TDM& dm, QWidget* window, QObject* parent)
    : QObject(parent), dm_(dm), window_(window) {}

TMainFormUpdate::~TMainFormUpdate() {
    stopFetch();
}

// Disconnecting under the lock makes a pending Get return, so the join does not wait on a slow
// server; the worker clears fetchClient_ under the same lock.
void TMainFormUpdate::stopFetch() {
    {
        std::lock_guard lock(fetchLock_);
        if (fetchClient_) fetchClient_->Disconnect();
    }
    if (fetch_.joinable()) fetch_.join();
}

// Splits the text on newlines and trims each line and both sides of its first '='. Lines without
// '=' are skipped, unknown names are ignored, and for a repeated name the last one wins. For
// example, "UpVerStr = 2\nUpFileUrl=u" gives Version "2" and FileUrl "u".
TMainFormUpdate::TOffer TMainFormUpdate::ParseOffer(const std::string& text) {
    TOffer offer;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = TrimBlanks(text.substr(at, end - at));
        at = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = TrimBlanks(line.substr(0, eq)), value = TrimBlanks(line.substr(eq + 1));
        if (name == "UpFileUrl") offer.FileUrl = value;
        if (name == "UpVerStr") offer.Version = value;
    }
    return offer;
}

void TMainFormUpdate::NewVersionAvailable(uint32_t required, uint32_t newest, const std::string& text) {
    // Notices are dropped while a question is open, while a package is on its way, and after a
    // package was started.
    if (requested_ || started_) return;
    const TOffer offer = ParseOffer(text);
    if (offer.FileUrl.empty()) return;
    // When the required and newest versions are equal, the package downloads at once, regardless
    // of LiveUpdateType or an earlier decline.
    if (required == newest) {
        download(offer);
        return;
    }
    // LiveUpdateType 2 ignores the offer, 1 asks, and any other value downloads without asking.
    switch (dm_.SystemParam().LiveUpdateType.load()) {
        case 2:
            return;
        case 1: {
            if (declined_) return;
            // requested_ stays set while the modal box is open, so a notice that arrives through
            // the box's event loop returns at the top.
            requested_ = true;
            const TChoice choice = askChoice(offer.Version);
            requested_ = false;
            if (choice == TChoice::Never) declined_ = true;
            if (choice == TChoice::Now) download(offer);
            return;
        }
        default:
            download(offer);
    }
}

TMainFormUpdate::TChoice TMainFormUpdate::askChoice(const std::string& version) {
    if (OnAskChoice) return OnAskChoice(version);
    QMessageBox box(
        QMessageBox::Question, QStringLiteral("升级提示"),
        QStringLiteral("系统发现Sorrel新版本：%1，是否立即更新？").arg(QString::fromStdString(version)),
        QMessageBox::NoButton, window_);
    QPushButton* now = box.addButton(QStringLiteral("立即更新"), QMessageBox::AcceptRole);
    QPushButton* later = box.addButton(QStringLiteral("暂不更新"), QMessageBox::RejectRole);
    box.addButton(QStringLiteral("不再提示"), QMessageBox::DestructiveRole);
    box.setDefaultButton(now);
    box.exec();
    if (box.clickedButton() == now) return TChoice::Now;
    // Closing the box without a button counts as later; only the third button sets declined_,
    // which lasts for the rest of the process.
    return box.clickedButton() == later || box.clickedButton() == nullptr ? TChoice::Later : TChoice::Never;
}

void TMainFormUpdate::EmptyUpdateFolder(const std::string& folder) {
    std::error_code ignored;
    // The folder is created first so the walk below has something to iterate; if the walk cannot
    // open the folder, it simply finds nothing.
    fs::create_directories(folder, ignored);
    // Four folder levels: the folder itself and three below it.
    std::function<void(const fs::path&, int)> empty = [&](const fs::path& dir, int level) {
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
            std::error_code e;
            // A symlink to a folder falls through to removal, which deletes the link and not its
            // target. Folders are never removed, and those below the fourth level are left as they
            // are.
            if (entry.is_directory(e) && !entry.is_symlink(e)) {
                if (level < 4) empty(entry.path(), level + 1);
                continue;
            }
            // Owner write permission is added without following links before the remove; errors
            // from both calls are ignored.
            fs::permissions(entry.path(), fs::perms::owner_write,
                            fs::perm_options::add | fs::perm_options::nofollow, e);
            fs::remove(entry.path(), e);
        }
    };
    empty(folder, 1);
}

void TMainFormUpdate::download(const TOffer& offer) {
    // This is set first so that notices during the add are dropped; failed() clears it again.
    requested_ = true;
    EmptyUpdateFolder(dm_.DataDir() + "/Update");
    TDownTaskParam param;
    param.MainUrl = offer.FileUrl;
    param.DownType = 1;
    param.DownFinishExec = 1;
    // Each add gets a serial number, and only a failure of the latest add resets the state. For
    // example, with adds 1 and 2 in flight, a refusal for 1 finds adds_ == 2 and is ignored.
    const uint64_t add = ++adds_;
    const auto failed = [this, add, url = offer.FileUrl] {
        // A refusal that comes after a newer package was asked for (the service may answer an add
        // after its small package is already in) is the earlier package's: the newer one goes on.
        if (add != adds_) return;
        // The next notice may try again.
        requested_ = false;
        fileUrl_.clear();
        OutputDebugString("[Sorrel] the update package could not be added: " + url);
    };
    // failed returns void, so return failed() both records the failure and leaves.
    if (!dm_.PrepareAddTask(param, false, false)) return failed();
    // Known before the service answers: the package's finish cannot come before its add is answered,
    // but nothing here needs to rely on that.
    fileUrl_ = offer.FileUrl;
    // A result of zero or below counts as a refusal.
    AskAddTask(dm_, this, param, [failed](const TAddAnswer& answer) {
        if (answer.Result <= 0) failed();
    });
}

bool TMainFormUpdate::VerifyPackage(const std::string& file, const std::string& signature,
                                    const std::string& publicKeyBase64, std::string& why) {
    // The checks run from cheapest to dearest: key length, small-order key, signature length,
    // all-zero signature, and only then is the file read.
    const std::string key = decodeExactly(publicKeyBase64, kKeySize);
    if (key.empty()) {
        why = "the public key is not 32 bytes of Base64";
        return false;
    }
    if (isSmallOrderKey(key)) {
        why = "the public key is of small order and would verify forged signatures";
        return false;
    }
    // A 64-byte string is taken as the raw signature; anything else is tried as Base64 of 64
    // bytes, so the two forms are told apart by length alone.
    const std::string sig =
        signature.size() == kSignatureSize ? signature : decodeExactly(signature, kSignatureSize);
    if (sig.empty()) {
        why = "the signature is not 64 bytes";
        return false;
    }
    if (sig.find_first_not_of('\0') == std::string::npos) {
        why = "the signature is all zeros";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened, or whose read stops before end of file, is reported as
    // unreadable.
    if (!in.good() && !in.eof()) {
        why = "the package cannot be read";
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(key.data()), key.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 verifies in one shot over the whole message, so the init names no digest and the
    // entire file is held in memory.
    const bool ok =
        pkey && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    if (!ok) why = "the signature does not match the package";
    return ok;
}

void TMainFormUpdate::PackageFinished(const std::string& path) {
    if (started_) return;
    // Only a file inside the data folder's Update folder is treated as the package; other finished
    // downloads pass by.
    if (!TMainFormNotices::IsFileInFolders(path, {dm_.DataDir() + "/Update"})) return;
    const std::string key =
        TIniFile(dm_.SystemParam().SettingsFile()).ReadString(kSection, kPublicKeyKey, "");
    if (key.empty()) {
        verified(path, false, "no key to check it with is set ([Update] PublicKey in Syscfg.ini)");
        return;
    }
    // fileUrl_ is set only by download in this process, so a package from an earlier run has no
    // signature address to fetch.
    if (fileUrl_.empty()) {
        verified(path, false, "its address is not known to this run of the program");
        return;
    }
    // Any previous fetch is broken and joined before fetch_ is assigned, because assigning to a
    // joinable std::thread terminates the program.
    stopFetch();
    // path, key and the signature address are copied into the worker; it touches this only under
    // fetchLock_ and to queue the result, and VerifyPackage is static.
    fetch_ = std::thread([this, path, key, url = fileUrl_ + ".sig"] {
        THTTPClient http;
        {
            std::lock_guard lock(fetchLock_);
            // The client lives on the worker's stack; publishing it lets stopFetch break the Get.
            fetchClient_ = &http;
        }
        TMemoryStream signature;
        const bool fetched = http.Get(url, &signature);
        {
            std::lock_guard lock(fetchLock_);
            fetchClient_ = nullptr;
        }
        std::string why;
        // When the fetch fails, VerifyPackage is not run and the reason names the signature
        // address.
        const bool ok = fetched ? VerifyPackage(path, signature.Bytes(), key, why) : false;
        if (!fetched) why = "its signature could not be fetched from " + url;
        QMetaObject::invokeMethod(
            this, [this, path, ok, why] { verified(path, ok, why); }, Qt::QueuedConnection);
    });
}

void TMainFormUpdate::verified(const std::string& path, bool ok, const std::string& why) {
    // Clearing requested_ lets a later notice start over after a failed check.
    requested_ = false;
    if (!ok) {
        OutputDebugString("[Sorrel] update package not run: " + why);
        tell(QStringLiteral("升级提示"),
             QStringLiteral("新版本的安装包已下载到：\n%1\n但它没有通过验证（%2），所以没有运行。")
                 .arg(QString::fromStdString(path), QString::fromStdString(why)));
        return;
    }
    // Transfers are stopped before the package runs. started_ is set before the spawn, so every
    // later notice returns at once.
    dm_.StopAllTasks();
    tell(QStringLiteral("升级成功"),
         QStringLiteral("程序已经为您下载好了最新更新安装包，即将对Sorrel进行更新。"));
    started_ = true;
    std::error_code ignored;
    // The downloaded file gets owner read and execute so it can be spawned; an error here shows up
    // later as a failed start.
    fs::permissions(path, fs::perms::owner_exec | fs::perms::owner_read, fs::perm_options::add, ignored);
    const bool ran = OnRunPackage ? OnRunPackage(path) : spawnDetached(path, {"/S"});
    if (!ran) OutputDebugString("[Sorrel] the update package could not be started: " + path);
    // Quit is requested even when the package could not be started.
    if (OnQuit) OnQuit();
}

void TMainFormUpdate::tell(const QString& caption, const QString& text) {
    if (OnMessage) {
        OnMessage(caption, text);
        return;
    }
    // window_ is a QPointer, so once the window is gone the box has no parent.
    QMessageBox::information(window_, caption, text);
}

}  // namespace sorrel
