#include "client/dialogs/NewTaskfrm.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>
#include <cmath>
#include <fstream>
#include <sstream>

#include "client/channel/DataModulefrm.h"
#include "client/links/URLResolve.h"
#include "client/ui/QtText.h"
#include "client/ui/ServiceAsk.h"
#include "client/ui/WindowPost.h"
#include "client/ui/widgets/SkinButton.h"
#include "client/ui/widgets/SkinDialogFrame.h"
#include "client/ui/widgets/SkinPanel.h"
#include "client/ui/widgets/WinColor.h"
#include "common/Common.h"
#include "common/CommonFunc.h"
#include "common/FileUnit.h"
#include "common/ResolveUrlClass.h"
#include "common/SHA1.h"
#include "common/UrlCrack.h"
#include "common/UrlLinkClass.h"
#include "platform/DebugLog.h"
#include "platform/IniFile.h"
#include "platform/Text.h"

namespace sorrel {

std::atomic<bool> BatchCancel{false};

namespace {

constexpr uint32_t kStateGreen = 0x0A7F00;
constexpr uint32_t kStateRed = 0x0000FF;
constexpr int32_t kPickCodeKeepsOk = 103;
const char* const kInvalidAddress = "您输入的URL不合法，请重新输入！";
// The record goes to the service in one message; the address is what makes one too long.
const char* const kAddressTooLong = "下载地址太长，无法添加该任务！";
const char* const kAddWaiting =
    "传输服务暂时没有应答，任务正在等待服务：服务应答后任务即会加入，无需重新添加。";

std::string toStd(const QString& text) {
    return text.toStdString();
}

std::string withSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

// Blanks would make a typed address fail the checks; the box keeps what the user typed.
std::string blanksEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ')
            out += "%20";
        else
            out += c;
    }
    return out;
}

// The file-name part of an address, decoded.
std::string urlFileName(const std::string& address) {
    return CleanNewTaskFileName(TUrlCrack(blanksEscaped(address), true).FileName);
}

// A name the user typed: the forbidden characters become "_" rather than cutting the name.
std::string cleanTypedName(const std::string& name) {
    return CleanNewTaskFileName(ReplaceInvalidFileNameChars(TrimBlanks(name), false));
}

// Free and total bytes of the file system of the nearest folder of the path that exists.
bool systemSpace(const std::string& folder, uint64_t& freeBytes, uint64_t& totalBytes) {
    if (folder.empty() || folder.front() != '/') return false;
    std::string path = folder;
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        const size_t cut = path.rfind('/');
        if (cut == std::string::npos) return false;
        path.resize(cut == 0 ? 1 : cut);
    }
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return false;
    freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    return true;
}

// The product's own file link the text is, or null (a link of no known kind names no file).
std::unique_ptr<TBrenmoorFileLink> fileLinkOf(const std::string& text) {
    if (!AsciiLower(text).starts_with(kFileLinkPrefix)) return nullptr;
    auto link = TBrenmoorLinkManager::ParseLink(text);
    if (link && link->Kind == lkNone) link.reset();
    return link;
}

std::string sizeText(double bytes) {
    return FormatSizeText(bytes, stGB, 1);
}

// The start of an address being typed ("h", "http", "https:/"...) is letters a bare pick code could
// also be; it is read as the address it begins.
bool isSchemeStart(const std::string& text) {
    static constexpr std::string_view kSchemes[] = {"http://",    "https://",    "ftp://", "sorrel://",
                                                    "thunder://", "flashget://", "qqdl://"};
    const std::string lower = AsciiLower(text);
    for (std::string_view scheme : kSchemes)
        if (!lower.empty() && scheme.starts_with(lower)) return true;
    return false;
}

// The normalised net-disk file page the source names, or "" when it names none.
std::string netDiskPageOf(const std::string& source) {
    const std::string text = TrimBlanks(source);
    if (isSchemeStart(text)) return {};
    return GetPickCodeFromUrl(blanksEscaped(text), false);
}

}  // namespace

std::string CleanNewTaskFileName(const std::string& name) {
    std::string kept = CleanExternalFileName(name);
    // A trailing dot or blank would name a different file than the one shown, or none at all.
    while (!kept.empty() && (kept.back() == '.' || kept.back() == ' '))
        kept.pop_back();
    kept = TrimBlanks(kept);
    if (kept == "." || kept == "..") return {};
    return kept;
}

TNewTaskEnv NewTaskEnvOf(TDM& dm) {
    TNewTaskEnv env;
    env.DataDir = dm.DataDir();
    env.DownDir = withSlash(dm.SystemParam().DownDir.Get());
    env.DownDirOption = dm.SystemParam().DownDirOption.load();
    env.OnGetProxy = [&dm](int32_t kind, std::string& server, uint16_t& port, std::string& user,
                           std::string& password) {
        return dm.SelectProxy(kind, server, port, user, password);
    };
    const TIniFile ini(dm.SystemParam().SettingsFile());
    // The preview must recognise the same net-disk pages and trust the same CA file as the service.
    SetNetDiskHosts(ReadNetDiskHosts(ini));
    env.CaFile = ini.ReadString("Service", "TlsCaFile", "");
    // A module that is ending drops the work, freeing what it holds in place.
    env.RunAside = [&dm](std::function<void()> work) { dm.RunAside(std::move(work)); };
    env.AddFits = &TDM::AddTaskFits;
    return env;
}

// Construction

TNewTaskForm::TNewTaskForm(TDownTaskParam& param, TNewTaskEnv env, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      param_(param),
      env_(std::move(env)),
      post_(TWindowPost::Make(this)) {
    setObjectName("NewTaskForm");
    setWindowTitle(QStringLiteral("新建任务"));
    historyPath_ = env_.DataDir + "/" + kHistoryFileName;
    buildControls();
}

TNewTaskForm::~TNewTaskForm() {
    // The probe's end no longer reaches this dialog; the probe is stopped and freed aside.
    post_->Close();
    dropResolver();
}

void TNewTaskForm::dropResolver() {
    if (!resolver_) return;
    // Its destructor stops the probe and joins its thread, which a lookup caught at the wrong moment
    // can hold for the lookup's whole time-out: never on the window thread when it can go aside.
    // The work holds the only reference: no copy may be left here to be released last on this thread.
    std::shared_ptr<TResolveUrl> old(std::move(resolver_));
    if (env_.RunAside) env_.RunAside([probe = std::move(old)]() mutable { probe.reset(); });
}

void TNewTaskForm::buildControls() {
    const TSkinDialogFrame parts = BuildSkinDialogFrame(*this, QStringLiteral("新建下载任务"), "lblHeader");
    TSkinPanel* frame = parts.Frame;
    QWidget* title = parts.Title;
    btnClose = parts.Close;

    edtSourceURL = new QLineEdit(frame);
    edtSourceURL->setObjectName("edtSourceURL");
    edtSavePath = new QComboBox(frame);
    edtSavePath->setObjectName("edtSavePath");
    edtSavePath->setEditable(true);
    edtSavePath->setInsertPolicy(QComboBox::NoInsert);
    edtSavePath->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    btnBrowse = new TSkinButton(frame);
    btnBrowse->setObjectName("btnBrowse");
    btnBrowse->setText(QStringLiteral("浏览(&B)"));
    edtReName = new QLineEdit(frame);
    edtReName->setObjectName("edtReName");
    cbbResType = new QComboBox(frame);
    cbbResType->setObjectName("cbbResType");
    for (std::string_view name : kResTypeNames)
        cbbResType->addItem(QStringFromUtf8(std::string(name)));
    edtReferUrl = new QLineEdit(frame);
    edtReferUrl->setObjectName("edtReferUrl");
    pnlSpace = new TSkinPanel(frame);
    pnlSpace->setObjectName("pnlSpace");
    pnlSpace->SetPanelStyle(spsNormal);
    pnlSpace->setMinimumHeight(22);
    lblState = new QLabel(frame);
    lblState->setObjectName("lblState");
    // Texts from a web service are shown as they came, never as markup.
    lblState->setTextFormat(Qt::PlainText);
    lblState->setWordWrap(true);
    btnOk = new TSkinButton(frame);
    btnOk->setObjectName("btnOk");
    btnOk->setText(QStringLiteral("确定(&O)"));
    btnOk->setDefault(true);
    btnOk->setAutoDefault(true);
    btnCancel = new TSkinButton(frame);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setText(QStringLiteral("取消(&C)"));
    btnCancel->setAutoDefault(false);

    auto* form = new QFormLayout;
    form->setHorizontalSpacing(8);
    form->setVerticalSpacing(8);
    auto label = [frame](const char* text, QWidget* buddy) {
        auto* l = new QLabel(QString::fromUtf8(text), frame);
        l->setBuddy(buddy);
        return l;
    };
    form->addRow(label("网址或提取码(&U)：", edtSourceURL), edtSourceURL);
    auto* folderRow = new QHBoxLayout;
    folderRow->setSpacing(8);
    folderRow->addWidget(edtSavePath, 1);
    folderRow->addWidget(btnBrowse);
    form->addRow(label("存储目录(&S)：", edtSavePath), folderRow);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    nameRow->addWidget(edtReName, 1);
    nameRow->addWidget(cbbResType);
    form->addRow(label("另存名称(&N)：", edtReName), nameRow);
    form->addRow(label("引用地址(&R)：", edtReferUrl), edtReferUrl);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(lblState, 1);
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);

    auto* body = new QVBoxLayout(frame);
    body->setContentsMargins(12, 0, 12, 12);
    body->setSpacing(8);
    body->addWidget(title);
    body->addLayout(form);
    body->addWidget(pnlSpace);
    body->addLayout(buttons);

    setTabOrder(edtSourceURL, edtSavePath);
    setTabOrder(edtSavePath, btnBrowse);
    setTabOrder(btnBrowse, edtReName);
    setTabOrder(edtReName, cbbResType);
    setTabOrder(cbbResType, edtReferUrl);
    setTabOrder(edtReferUrl, btnOk);
    setTabOrder(btnOk, btnCancel);
    setMinimumWidth(520);

    connect(edtSourceURL, &QLineEdit::textChanged, this, [this] {
        if (sourceHandlerAttached_) edtSourceURLChange();
    });
    typingPause_.setSingleShot(true);
    typingPause_.setInterval(kTypingPauseMs);
    connect(&typingPause_, &QTimer::timeout, this, [this] { StartResolve(); });
    connect(edtReName, &QLineEdit::textChanged, this, [this] { edtReNameChange(); });
    edtReName->installEventFilter(this);
    connect(edtReferUrl, &QLineEdit::textChanged, this, [this] { edtReferUrlChange(); });
    connect(edtSavePath, &QComboBox::currentTextChanged, this, [this] { UpdateSpaceInfo(); });
    connect(btnBrowse, &QPushButton::clicked, this, [this] { btnBrowseClick(); });
    connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    connect(btnClose, &QPushButton::clicked, this, [this] { btnCancelClick(); });
}

bool TNewTaskForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edtReName && event->type() == QEvent::FocusIn) {
        // After the box took the focus, so the selection made here stays.
        QMetaObject::invokeMethod(
            this, [this] { edtReNameEnter(); }, Qt::QueuedConnection);
    }
    return QDialog::eventFilter(watched, event);
}

std::vector<std::string> TNewTaskForm::SaveDirHistory() const {
    std::vector<std::string> items;
    for (int i = 0; i < edtSavePath->count(); ++i)
        items.push_back(toStd(edtSavePath->itemText(i)));
    return items;
}

bool TNewTaskForm::Resolving() const {
    if (typingPause_.isActive()) return true;
    return resolver_ && finishedGeneration_ != resolveGeneration_ && !resolver_->Finished();
}

// Showing

void TNewTaskForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (shown_) return;
    shown_ = true;
    FormShow();
}

void TNewTaskForm::loadHistory() {
    std::vector<std::string> items;
    std::ifstream in(historyPath_, std::ios::binary);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        std::string all = text.str();
        if (all.starts_with("\xEF\xBB\xBF")) all.erase(0, 3);
        std::string line;
        std::istringstream lines(all);
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            items.push_back(line);
        }
    } else if (!env_.DownDir.empty()) {
        items.push_back(withSlash(env_.DownDir));
    }
    // Paths are compared exactly: folders differing in case are different folders here.
    std::vector<std::string> kept;
    for (const std::string& item : items) {
        if (item.empty()) continue;
        if (std::find(kept.begin(), kept.end(), item) != kept.end()) continue;
        kept.push_back(item);
    }
    const std::string downDir = withSlash(env_.DownDir);
    if (!downDir.empty() && std::find(kept.begin(), kept.end(), downDir) == kept.end())
        kept.push_back(downDir);

    const QSignalBlocker block(edtSavePath);
    edtSavePath->clear();
    for (const std::string& item : kept)
        edtSavePath->addItem(QStringFromUtf8(item));
    edtSavePath->setCurrentIndex(-1);
    edtSavePath->setEditText({});
    if (!kept.empty()) {
        if (env_.DownDirOption == 1) {
            const int index =
                edtSavePath->findText(QStringFromUtf8(downDir), Qt::MatchExactly | Qt::MatchCaseSensitive);
            if (index >= 0) edtSavePath->setCurrentIndex(index);
        } else {
            edtSavePath->setCurrentIndex(0);
        }
    }
}

void TNewTaskForm::FormShow() {
    loadHistory();
    // A record that already names its folder (opened again after a failed add) keeps that folder.
    const size_t cut = param_.DestFileName.rfind('/');
    if (cut != std::string::npos) {
        const QSignalBlocker block(edtSavePath);
        edtSavePath->setEditText(QStringFromUtf8(param_.DestFileName.substr(0, cut + 1)));
    }

    edtSourceURL->setText(QStringFromUtf8(param_.MainUrl));
    edtReName->setText(QStringFromUtf8(CleanNewTaskFileName(param_.FileName)));
    edtReferUrl->setText(QStringFromUtf8(param_.RefererUrl));

    const bool sourceGiven = !TrimBlanks(toStd(edtSourceURL->text())).empty();
    if (!sourceGiven) {
        const QString clip = QApplication::clipboard()->text();
        std::string text = TrimBlanks(toStd(clip));
        const std::string site = NetDiskHosts().SiteHost;
        if (!text.empty() && !site.empty() && AsciiLower(text).find(AsciiLower(site)) != std::string::npos)
            text = MatchPickCode(text, true);
        if (!text.empty() &&
            (IsDownloadUrl(text) || (IsNetDiskFilePage(text) && !GetPickCodeFromUrl(text, true).empty())))
            edtSourceURL->setText(QStringFromUtf8(text));
    }
    if (TrimBlanks(toStd(edtReName->text())).empty()) {
        // A file link carries its name in a field of its own, not in a path.
        const std::string source = TrimBlanks(toStd(edtSourceURL->text()));
        const auto link = fileLinkOf(source);
        edtReName->setText(QStringFromUtf8(link ? CleanNewTaskFileName(link->Name) : urlFileName(source)));
    }

    // An address taken from the clipboard is only a guess: the focus is on it, selected, so what the
    // person types replaces it; an address the caller gave leaves the name to be chosen.
    if (sourceGiven) {
        edtReName->setFocus();
    } else {
        edtSourceURL->setFocus();
        edtSourceURL->selectAll();
    }
    UpdateSpaceInfo();
    raise();
    activateWindow();
}

// Source check

void TNewTaskForm::setState(const QString& text, bool bold, uint32_t color) {
    QFont font = lblState->font();
    font.setBold(bold);
    lblState->setFont(font);
    QPalette palette = lblState->palette();
    palette.setColor(QPalette::WindowText, WinColor(color));
    lblState->setPalette(palette);
    lblState->setText(text);
    lblState->setVisible(true);
}

void TNewTaskForm::showInvalidAddress() {
    setState(QString::fromUtf8(kInvalidAddress), true, kStateRed);
}

void TNewTaskForm::edtSourceURLChange() {
    sourceHandlerAttached_ = false;
    setState({}, false, kStateGreen);
    // A probe of the text as it was is of no use any more, nor one about to start.
    typingPause_.stop();
    dropResolver();
    // One key typed or erased: the person is still typing, and the box is theirs.
    const QString now = edtSourceURL->text();
    const bool typing = std::abs(now.size() - lastSource_.size()) <= 1;
    lastSource_ = now;
    const std::string text = TrimBlanks(toStd(now));
    if (text.empty()) {
        edtReName->clear();
        edtReferUrl->clear();
        sourceHandlerAttached_ = true;
        return;
    }
    const std::string page = netDiskPageOf(text);
    if (!IsDownloadUrl(blanksEscaped(text)) && page.empty()) {
        showInvalidAddress();
        sourceHandlerAttached_ = true;
        return;
    }
    param_.FileSize = 0;
    if (const auto link = fileLinkOf(text)) {
        param_.FileSize = link->Size;
        HexToSHA1Digest(link->HashText, param_.BrenmoorHash);
        param_.TaskType = 0;
        edtReName->setText(QStringFromUtf8(CleanNewTaskFileName(link->Name)));
        // A link names its file itself: nothing to probe, and an older probe's end must not rename it.
        dropResolver();
        sourceHandlerAttached_ = true;
        UpdateSpaceInfo();
        return;
    }
    if (!page.empty()) {
        // A pasted page or code shows its normalised address; while typing, the probe alone takes it.
        if (!typing && QStringFromUtf8(page) != now) {
            edtSourceURL->setText(QStringFromUtf8(page));
            lastSource_ = edtSourceURL->text();
            edtSourceURL->setCursorPosition(static_cast<int>(lastSource_.size()));
        }
    } else {
        edtReName->setText(QStringFromUtf8(urlFileName(text)));
    }
    sourceHandlerAttached_ = true;
    // While typing, the probe waits for a pause: every half-typed address would reach the server.
    if (typing)
        typingPause_.start();
    else
        StartResolve();
}

void TNewTaskForm::StartResolve() {
    dropResolver();
    const std::string page = netDiskPageOf(toStd(edtSourceURL->text()));
    if (!page.empty()) setState(QStringLiteral("状态：正在获取提取码信息"), false, kStateGreen);
    resolver_ = std::make_unique<TResolveUrl>(toStd(edtReferUrl->text()),
                                              page.empty() ? toStd(edtSourceURL->text()) : page);
    resolver_->OnGetProxy = env_.OnGetProxy;
    resolver_->CaFile = env_.CaFile;
    const uint64_t generation = ++resolveGeneration_;
    TResolveUrl* resolver = resolver_.get();
    // Runs on the probe's thread: only hands the end to the window thread. A probe that was replaced or
    // stopped meanwhile finds another generation there and is ignored; a dialog that is gone closed the
    // gate, so the end is dropped.
    resolver_->OnTerminate = [this, post = post_, generation, resolver](TResolveUrl&) {
        post->Post([this, generation, resolver] {
            if (generation == resolveGeneration_ && resolver_.get() == resolver) {
                // The probe's thread marks itself finished only after this call was queued.
                finishedGeneration_ = generation;
                ResolveDone(resolver);
            }
        });
    };
    if (!resolver_->Start()) dropResolver();
}

void TNewTaskForm::ResolveDone(TResolveUrl* resolver) {
    try {
        resolved_ = resolver->State() == TResolveUrl::rsResolved;
        if (resolved_) {
            param_.FileSize = resolver->Size();
            param_.RangeSupported = resolver->Resume() ? 1 : 0;
            const std::string name = CleanNewTaskFileName(resolver->FileName());
            if (!name.empty() && QStringFromUtf8(name) != edtReName->text())
                edtReName->setText(QStringFromUtf8(name));
            if (resolver->Kind() == 4) {
                HexToSHA1Digest(resolver->NetDisk().Sha1, param_.SHA1Hash);
                setState(QStringLiteral("文件信息读取完成。"), false, kStateGreen);
            }
            UpdateSpaceInfo();
        } else if (resolver->Kind() == 4) {
            btnOk->setEnabled(resolver->NetDisk().Code == kPickCodeKeepsOk);
            // A refusal without a reason of its own still tells the person something.
            const std::string& reason = resolver->NetDisk().Message;
            setState(reason.empty() ? QStringLiteral("没有取得提取码信息。") : QStringFromUtf8(reason), false,
                     kStateGreen);
        }
    } catch (...) {
        OutputDebugString("[Sorrel] New Down Task Terminate Error");
    }
    emit ResolveFinished();
}

// Space line, name, referrer, folder

void TNewTaskForm::UpdateSpaceInfo() {
    const std::string folder = TrimBlanks(toStd(edtSavePath->currentText()));
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    const bool known = env_.SpaceQuery ? env_.SpaceQuery(folder, freeBytes, totalBytes)
                                       : systemSpace(folder, freeBytes, totalBytes);
    if (!known) freeBytes = totalBytes = 0;
    int position = 100;
    if (totalBytes > 0)
        position =
            static_cast<int>(std::lround(static_cast<double>(totalBytes - std::min(freeBytes, totalBytes)) *
                                         100.0 / static_cast<double>(totalBytes)));
    pnlSpace->SetPosition(position);
    if (param_.FileSize >= 0) {
        std::string need = "未知";
        if (param_.FileSize > 0)
            need = static_cast<uint64_t>(param_.FileSize) < freeBytes
                       ? sizeText(static_cast<double>(param_.FileSize))
                       : "空间不足";
        pnlSpace->SetCaption(
            QStringLiteral("所需空间：%1            可用空间：%2")
                .arg(QStringFromUtf8(need), QStringFromUtf8(sizeText(static_cast<double>(freeBytes)))));
    }
    btnOk->setEnabled(!cleanTypedName(toStd(edtReName->text())).empty());
}

void TNewTaskForm::edtReNameChange() {
    cbbResType->setCurrentIndex(GetResTypeByFileName(TrimBlanks(toStd(edtReName->text()))));
    UpdateSpaceInfo();
}

void TNewTaskForm::edtReNameEnter() {
    const QString name = QStringFromUtf8(cleanTypedName(toStd(edtReName->text())));
    const int dot = name.lastIndexOf('.');
    if (dot > 0) {
        const QString extension = name.mid(dot);
        const QString stem = name.left(dot).trimmed();
        const QString whole = stem + extension;
        if (whole != edtReName->text()) edtReName->setText(whole);
        edtReName->setSelection(0, static_cast<int>(whole.indexOf(extension)));
    } else {
        if (name != edtReName->text()) edtReName->setText(name);
        edtReName->selectAll();
    }
}

void TNewTaskForm::edtReferUrlChange() {
    if (!resolved_ && IsDownloadUrl(blanksEscaped(TrimBlanks(toStd(edtSourceURL->text())))))
        edtSourceURLChange();
}

void TNewTaskForm::btnBrowseClick() {
    const QString chosen =
        QFileDialog::getExistingDirectory(this, QStringLiteral("请选择下载文件的存放目录："),
                                          edtSavePath->currentText(), QFileDialog::ShowDirsOnly);
    if (chosen.isEmpty()) return;
    edtSavePath->setEditText(QStringFromUtf8(withSlash(toStd(chosen))));
    UpdateSpaceInfo();
}

// OK and cancel

void TNewTaskForm::saveHistory(const std::string& folder) {
    std::vector<std::string> items = SaveDirHistory();
    items.erase(std::remove(items.begin(), items.end(), folder), items.end());
    items.insert(items.begin(), folder);
    {
        const QSignalBlocker block(edtSavePath);
        edtSavePath->clear();
        for (const std::string& item : items)
            edtSavePath->addItem(QStringFromUtf8(item));
        edtSavePath->setCurrentIndex(0);
    }
    std::string text = "\xEF\xBB\xBF";
    for (const std::string& item : items)
        text += item + "\r\n";
    // Written beside and renamed over the old list, so a failed write leaves the old history whole.
    const std::string temporary = historyPath_ + ".tmp";
    bool saved = false;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        saved = static_cast<bool>(out);
    }
    if (saved) saved = std::rename(temporary.c_str(), historyPath_.c_str()) == 0;
    if (!saved) {
        std::remove(temporary.c_str());
        OutputDebugString("[Sorrel] Save Down Dir List File ERROR: " + historyPath_);
    }
}

void TNewTaskForm::btnOkClick() {
    const std::string name = cleanTypedName(toStd(edtReName->text()));
    if (QStringFromUtf8(name) != edtReName->text()) edtReName->setText(QStringFromUtf8(name));
    sourceHandlerAttached_ = false;
    std::string source = TrimBlanks(toStd(edtSourceURL->text()));
    // A typed code or page is handed on as the page address the preview used.
    if (const std::string page = netDiskPageOf(source); !page.empty()) source = page;
    if (QStringFromUtf8(source) != edtSourceURL->text()) edtSourceURL->setText(QStringFromUtf8(source));
    lastSource_ = edtSourceURL->text();
    sourceHandlerAttached_ = true;
    if (!IsDownloadUrl(blanksEscaped(source))) {
        showInvalidAddress();
        return;
    }
    // "." and ".." and names of nothing but forbidden bytes are no file.
    if (name.empty()) return;
    param_.MainUrl = source;
    const TDownTaskParam before = param_;
    Accept();
    if (env_.AddFits && !env_.AddFits(param_)) {
        // Refused here, while the person can still change it: no try could ever send it.
        param_ = before;
        setState(QString::fromUtf8(kAddressTooLong), true, kStateRed);
        return;
    }
    const std::string folder = TrimBlanks(toStd(edtSavePath->currentText()));
    if (!folder.empty()) saveHistory(withSlash(folder));
    accept();
}

void TNewTaskForm::Accept() {
    const std::string source = TrimBlanks(toStd(edtSourceURL->text()));
    param_.MainUrl = source;
    if (const auto link = fileLinkOf(source)) {
        param_.FileSize = link->Size;
        HexToSHA1Digest(link->HashText, param_.BrenmoorHash);
        param_.TaskType = 0;
    } else {
        param_.RefererUrl = TrimBlanks(toStd(edtReferUrl->text()));
    }
    param_.FileName = cleanTypedName(toStd(edtReName->text()));
    param_.ResType = cbbResType->currentIndex();
    const std::string folder = TrimBlanks(toStd(edtSavePath->currentText()));
    param_.DestFileName = (folder.empty() ? withSlash(env_.DownDir) : withSlash(folder)) + param_.FileName;
}

void TNewTaskForm::btnCancelClick() {
    BatchCancel = true;
    reject();
}

void TNewTaskForm::done(int result) {
    // A probe still running is stopped now; its end, already queued or not, is dropped.
    typingPause_.stop();
    ++resolveGeneration_;
    dropResolver();
    QDialog::done(result);
}

void TNewTaskForm::keyPressEvent(QKeyEvent* event) {
    // Esc closes without the batch-cancel flag (QDialog's own reject).
    QDialog::keyPressEvent(event);
}

void TNewTaskForm::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && event->position().y() < kSkinTitleHeight && windowHandle()) {
        windowHandle()->startSystemMove();
        return;
    }
    QDialog::mousePressEvent(event);
}

// Entry points

bool ShowNewTaskDialog(TDownTaskParam& param, const TNewTaskEnv& env, QWidget* parent) {
    TNewTaskForm form(param, env, parent);
    return form.exec() == QDialog::Accepted;
}

namespace {

void offerNewTask(TDM& dm, TDownTaskParam param, QPointer<QWidget> parent, TNewTaskResult result,
                  const TNewTaskDone& done);

// The record the dialog completed goes to the service from the request thread; the window hears back.
void sendAccepted(TDM& dm, const TDownTaskParam& entered, QPointer<QWidget> parent, TNewTaskResult result,
                  const TNewTaskDone& done) {
    TDownTaskParam work = entered;
    if (!dm.PrepareAddTask(work, false, true)) {
        if (done) done(result);
        return;
    }
    // Without a window the answer still comes: the application is the context then.
    QObject* context = parent.isNull() ? static_cast<QObject*>(QCoreApplication::instance()) : parent.data();
    // The service may take an add whose answer does not come: it is asked again under the same number
    // until it answers, and the person is told that the task waits for the service meanwhile, until
    // the answer comes.
    auto waitingBox = std::make_shared<QPointer<QMessageBox>>();
    AskAddTaskUntilAnswered(
        dm, context, work,
        [parent, waitingBox] {
            auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("新建任务"),
                                        QString::fromUtf8(kAddWaiting), QMessageBox::Ok, parent.data());
            box->setObjectName("msgAddWaiting");
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
            *waitingBox = box;
        },
        [parent, waitingBox, result, done](const TAddAnswer& answer) mutable {
            if (!waitingBox->isNull()) (*waitingBox)->close();
            if (answer.TooLong)
                QMessageBox::warning(parent.data(), QStringLiteral("新建任务"),
                                     QString::fromUtf8(kAddressTooLong));
            result.Handle = answer.Result;
            result.Added = answer.Result > 0;
            if (done) done(result);
        });
}

void offerNewTask(TDM& dm, TDownTaskParam param, QPointer<QWidget> parent, TNewTaskResult result,
                  const TNewTaskDone& done) {
    TDownTaskParam work = param;
    if (!ShowNewTaskDialog(work, NewTaskEnvOf(dm), parent.data())) {
        if (done) done(result);
        return;
    }
    result.Accepted = true;
    sendAccepted(dm, work, parent, result, done);
}

}  // namespace

void AddTaskWithDialog(TDM& dm, TDownTaskParam param, QWidget* parent, TNewTaskDone done) {
    offerNewTask(dm, std::move(param), parent, TNewTaskResult{}, done);
}

void AddTaskFromLink(TDM& dm, const std::string& linkText, QWidget* parent, TNewTaskDone done) {
    TDownTaskParam param;
    param.MainUrl = TrimBlanks(linkText);
    AddTaskWithDialog(dm, param, parent, std::move(done));
}

}  // namespace sorrel
