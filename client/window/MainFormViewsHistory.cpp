// The finished and recycle-bin pages: loading their rows from the history database (newest first, on
// the loader's worker), opening a listed file (or choosing what to do when it is gone) and copying a
// link to a finished file.
#include <QClipboard>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTableView>
#include <QTreeWidget>
#include <QUrl>

#include "client/channel/DataModulefrm.h"
#include "client/ui/ServiceAsk.h"
#include "client/window/MainForm.h"
#include "client/window/MainFormViews.h"

#include "client/dialogs/CheckHashfrm.h"
#include "client/ui/QtText.h"
#include "client/ui/widgets/MsgDialogs.h"
#include "client/window/TaskListModel.h"
#include "common/Common.h"
#include "common/SHA1.h"
#include "common/UrlLinkClass.h"
#include "platform/DebugLog.h"
#include "platform/Text.h"

namespace sorrel {
namespace {

int64_t wholeNumber(const std::optional<std::string>& text) {
    return text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
}

}  // namespace

void TMainFormViews::LoadDownHistory(QTreeWidgetItem* node) {
    // A kind node shows its resource type: the children of "下载完成" in order are types 1 to 4, the
    // fifth ("其它") type 0.
    int resType = -1;
    QTreeWidgetItem* finished = tvPages_->topLevelItem(0)->child(1);
    if (node != nullptr && node->parent() == finished) {
        const int at = finished->indexOfChild(node);
        resType = at == 4 ? 0 : at + 1;
    }
    finishedModel_->Clear();
    TDBManager* db = dm_.HistoryDB();
    if (db == nullptr) return;
    loader_->Start(
        [db, resType](const std::atomic<bool>& cancel) {
            return THistoryListModel::ReadFinished(*db, resType, cancel);
        },
        [this](THistoryRows rows) {
            finishedModel_->SetRows(std::move(rows));
            SelectionChanged();
        });
}

void TMainFormViews::LoadRecycleBin() {
    // Until the rows are read, the empty list says nothing of the bin.
    binChanged_ = true;
    recycleModel_->Clear();
    TDBManager* db = dm_.HistoryDB();
    if (db == nullptr) return;
    loader_->Start(
        [db](const std::atomic<bool>& cancel) { return THistoryListModel::ReadRecycle(*db, cancel); },
        [this](THistoryRows rows) {
            binChanged_ = false;
            recycleModel_->SetRows(std::move(rows));
            SelectionChanged();
        });
}

void TMainFormViews::loadNow(TPage page) {
    loader_->Cancel();
    TDBManager* db = dm_.HistoryDB();
    if (db == nullptr) return;
    const std::atomic<bool> never{false};
    if (page == pgRecycle) {
        recycleModel_->SetRows(THistoryListModel::ReadRecycle(*db, never));
        binChanged_ = false;
    } else {
        finishedModel_->SetRows(THistoryListModel::ReadFinished(*db, -1, never));
    }
}

THistoryListModel* TMainFormViews::pageModel() const {
    return page_ == pgFinished ? finishedModel_ : page_ == pgRecycle ? recycleModel_ : nullptr;
}

int64_t TMainFormViews::recordIdAt(int row) const {
    const THistoryListModel* model = pageModel();
    const THistoryRow* r = model == nullptr ? nullptr : model->RowAt(row);
    return r == nullptr ? 0 : r->Id;
}

QString TMainFormViews::selectedRecordPath() const {
    const THistoryListModel* model = pageModel();
    const std::vector<int> rows = selectedRows();
    if (model == nullptr || rows.empty()) return {};
    return QStringFromUtf8(model->PathAt(rows.front()));
}

bool TMainFormViews::openUrl(const QUrl& url) {
    return OnOpenUrl ? OnOpenUrl(url) : QDesktopServices::openUrl(url);
}

void TMainFormViews::tellNoOpener(const QString& text) {
    QMessageBox::information(&form_, QStringLiteral("提示"), text);
}

void TMainFormViews::openFile() {
    const std::vector<int> rows = selectedRows();
    const QString path = selectedRecordPath();
    if (rows.empty() || path.isEmpty()) return;
    if (QFileInfo::exists(path)) {
        if (!openUrl(QUrl::fromLocalFile(path))) tellNoOpener(QStringLiteral("没有可以打开此文件的程序。"));
        return;
    }
    if (page_ != pgFinished) return;
    const int choice = OnMissingFile ? OnMissingFile(path) : ShowMissingFileDialog(&form_, path);
    const int row = rows.front();
    if (choice == QMessageBox::Yes) {
        redownload(row);
    } else if (choice == QMessageBox::No) {
        TDBManager* db = dm_.HistoryDB();
        if (db != nullptr && db->DeleteDownHistory(recordIdAt(row)))
            finishedModel_->RemoveRow(row);
        else
            showFailures(1);
    }
}

void TMainFormViews::redownload(int row) {
    TDBManager* db = dm_.HistoryDB();
    const int64_t id = recordIdAt(row);
    const auto record = db == nullptr ? nullptr : db->OpenDownHistoryRecord(id);
    if (!record || record->Count() == 0 || !db->DeleteDownHistory(id)) {
        OutputDebugString("[Sorrel] Open File Error");
        showFailures(1);
        return;
    }
    finishedModel_->RemoveRow(row);
    TDownTaskParam param;
    param.DestFileName = record->Field(0, "FileName").value_or("");
    param.MainUrl = record->Field(0, "SourceUrl").value_or("");
    param.RefererUrl = record->Field(0, "RefererUrl").value_or("");
    param.DownType = static_cast<uint8_t>(wholeNumber(record->Field(0, "DownType")));
    param.FileName = FileNamePartOf(param.DestFileName);
    // No dialog, but the check for another finished download of the same address; the service is
    // asked from the request thread.
    if (!dm_.PrepareAddTask(param, false, true)) return;
    beginWaiting(lvFinished_);
    AskAddTask(dm_, this, param, [this](const TAddAnswer& answer) {
        endWaiting(lvFinished_);
        if (answer.Result > 0) ShowView(pgDownloading);
    });
}

void TMainFormViews::CopyLink() {
    const std::vector<int> rows = selectedRows();
    TDBManager* db = dm_.HistoryDB();
    if (page_ != pgFinished || rows.empty() || db == nullptr) return;
    const auto record = db->OpenDownHistoryRecord(recordIdAt(rows.front()));
    if (!record || record->Count() == 0) {
        OutputDebugString("[Sorrel] Copy P2P Link Error");
        return;
    }
    const std::string fileName = record->Field(0, "FileName").value_or("");
    const std::string source = record->Field(0, "SourceUrl").value_or("");
    std::string link;
    if (AsciiLower(source).starts_with(kFileLinkPrefix) || IsNetDiskDownloadAddress(source)) {
        link = source;
    } else {
        // The share table knows the file's content best; else the row's own hash and size. A hash
        // that is unknown (all zero, or no hash at all) leaves only the source address.
        TSHA1Digest hash{};
        int64_t size = 0;
        if (!dm_.FindShareFile(fileName, hash, size)) {
            size = wholeNumber(record->Field(0, "FileSize"));
            if (!HexToSHA1Digest(record->Field(0, "FileHash").value_or(""), hash)) hash = {};
        }
        if (hash == TSHA1Digest{})
            link = source;
        else
            link = MakeFileLink(SHA1DigestToHex(hash), FileNamePartOf(fileName), 0, size);
    }
    if (link.empty()) return;
    const QString text = QStringFromUtf8(link);
    // The clipboard monitor takes what it finds in front of the recent addresses as its own.
    form_.RecentUrls = form_.RecentUrls.isEmpty() ? text : text + ";" + form_.RecentUrls;
    QGuiApplication::clipboard()->setText(text);
}

void TMainFormViews::checkHash() {
    const std::vector<int> rows = selectedRows();
    const QString path = selectedRecordPath();
    if (page_ != pgFinished || rows.empty() || !QFileInfo(path).isFile()) return;
    TDBManager* db = dm_.HistoryDB();
    const auto record = db == nullptr ? nullptr : db->OpenDownHistoryRecord(recordIdAt(rows.front()));
    const std::string source =
        record && record->Count() > 0 ? record->Field(0, "SourceUrl").value_or("") : std::string();
    ShowCheckHash(&form_, path, source, [this] { return dm_.NetworkOnline(); });
}

}  // namespace sorrel
