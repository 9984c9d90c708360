// TOptionForm: loading the controls, checking them and applying them.
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "client/dialogs/Optionfrm.h"
#include "client/ui/ClientUtilsDesktop.h"
#include "common/PathUnit.h"
#include "common/ProxyServerManagerClass.h"
#include "common/SystemOptionUnit.h"
#include "platform/AutostartEntry.h"

namespace sorrel {
namespace {

constexpr const char* kSoundFile = "down.wav";
constexpr int kLowestPort = 1024;

// Takes the text by value and lowers it byte by byte; the unsigned char cast keeps std::tolower
// defined for bytes above 127. SetAutoStart uses it to compare two launch commands without regard
// to case.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

void setChecked(QAbstractButton* button, bool on) {
    button->setChecked(on);
}

// The combo box selects the item of that name, or the first item when the name is not listed.
void selectByName(QComboBox* box, const std::string& name) {
    const int at = box->findText(QString::fromStdString(name), Qt::MatchExactly);
    box->setCurrentIndex(at >= 0 ? at : 0);
}

// A folder that exists (or can be made, with its parents) and that this user may write into.
bool usableFolder(const QString& folder) {
    // QDir::mkpath also makes missing parents. A path that names an existing file is not a folder
    // and cannot be made, so it is refused.
    const QFileInfo info(folder);
    if (!info.isDir() && !QDir().mkpath(folder)) return false;
    // Both write and search rights are needed: without X_OK nothing could be created inside the
    // folder even though it is writable. access returns 0 when both are granted.
    return ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0;
}

}  // namespace

// Turning it off deletes the entry outright. Turning it on compares the entry's current launch
// line with the wanted one, ignoring case, and writes it only when they differ, so an apply that
// changes nothing leaves the entry alone.
void SetAutoStart(bool on, const std::string& programFile) {
    if (!on) {
        RemoveAutostartEntry(kAutostartName);
        return;
    }
    const std::string wanted = DesktopExecCommand(programFile) + " " + kAutostartSwitch;
    if (lower(ReadAutostartExec(kAutostartName)) == lower(wanted)) return;
    WriteAutostartEntry(kAutostartName, programFile, nullptr, kAutostartSwitch);
}

void TOptionForm::LoadValues() {
    // loading_ stays true while every control below is filled and is cleared only at the very end.
    loading_ = true;
    TSystemParam& s = *env_.Settings;
    // Load runs before any control is filled, so each control shows the values it brings.
    s.Load();
    // The autostart box reflects whether the entry exists, not a stored setting. Apply turns the
    // box back into an entry through SetAutoStart.
    setChecked(chkAutoStartup, AutostartEntryExists(kAutostartName));
    setChecked(chkIEMenu, s.AddIERightMenu);
    setChecked(chkWatchClipbord, s.WatchClipbord);
    setChecked(chkFlowWindow, s.ShowFlowWind);
    setChecked(chkAutoStopSrv, s.AutoStopSrv);
    // button() returns null for an id the group does not hold, so a stored CloseType or MinType
    // out of range leaves the group unchanged.
    if (QAbstractButton* b = closeGroup->button(s.CloseType)) b->setChecked(true);
    if (QAbstractButton* b = minGroup->button(s.MinType)) b->setChecked(true);
    (s.DownDirOption == 0 ? rbLastDir : rbCustomDir)->setChecked(true);
    // setChecked does not emit clicked, so the handler is called by hand to update what depends on
    // the folder choice.
    dirOptionClicked();
    edtDefaultDownDir->setText(QString::fromStdString(s.DownDir.Get()));

    udMaxDownloadSpeed->setValue(s.MaxDownSpeed);
    udMaxUpSpeed->setValue(s.MaxUpSpeed);
    udMaxDownloadNum->setValue(s.DownTaskNum);
    udMaxUpNum->setValue(s.UpTaskNum);
    setChecked(chkAutoStartDownTask, s.AutoStartDownTask);
    setChecked(chkFastCalcHash, s.FastCalcHash);
    setChecked(chkUPNP, s.EnableUPNP);
    edtUDPPort->setText(QString::number(s.DefaultPort.load()));

    QRadioButton* updates[] = {RadioButton1, RadioButton2, RadioButton3};
    // Values 0, 1 and 2 pick the three buttons in order. A value of 3 or more leaves all three as
    // they were.
    if (s.LiveUpdateType < 3) updates[s.LiveUpdateType]->setChecked(true);

    setChecked(chkHintExitDownloading, s.ExitDownloading);
    setChecked(chkShowBallWhenFinish, s.ShowBallWhenFinish);
    // An empty ProgramDir falls back to GetProgramDir. The error_code overload makes a failed
    // check return false instead of throwing, which leaves the sound box unchecked.
    const std::string dir = env_.ProgramDir.empty() ? GetProgramDir() : env_.ProgramDir;
    std::error_code error;
    setChecked(chkPlaySoundWhenFinish,
               s.PlaySoundWhenFinish &&
                   std::filesystem::is_regular_file(std::filesystem::path(dir) / kSoundFile, error));
    edtDiskCacheSize->setValue(s.MaxDiskCacheSize);

    loadProxyLists();
    // With no proxy manager the option reads as 0, meaning no proxy. Value 1 picks the IE button
    // and any other value picks the custom one.
    const int64_t option =
        env_.Proxies != nullptr ? env_.Proxies->ChoiceIni().ReadInteger(kProxySetSection, "Option", 0) : 0;
    (option == 0 ? rBtnUnEnableProxy : option == 1 ? rBtnIEProxy : rBtnCustomProxy)->setChecked(true);
    // Called by hand for the same reason as dirOptionClicked: setChecked does not emit clicked.
    proxyOptionClicked();
    loading_ = false;
}

void TOptionForm::loadProxyLists() {
    // The boxes are emptied before the manager check, so without a manager all three stay empty.
    for (QComboBox* box : {cbbSorrelConn, cbbHttpConn, cbbFtpConn})
        box->clear();
    if (env_.Proxies == nullptr) return;
    const TIniFile& profiles = env_.Proxies->ProfileIni();
    const QString direct = QString::fromUtf8(kDirectConnection);
    for (QComboBox* box : {cbbSorrelConn, cbbHttpConn, cbbFtpConn})
        box->addItem(direct);
    for (const std::string& name : env_.Proxies->ProfileNames()) {
        const QString item = QString::fromStdString(name);
        cbbHttpConn->addItem(item);
        // The server connection and FTP go through SOCKS5 profiles only.
        if (profiles.ReadInteger(name, "ProxyType", -1) == ptSocket5) {
            cbbSorrelConn->addItem(item);
            cbbFtpConn->addItem(item);
        }
    }
    const TIniFile& choices = env_.Proxies->ChoiceIni();
    selectByName(cbbSorrelConn, choices.ReadString(kProxySetSection, "SorrelServerConn", kDirectConnection));
    selectByName(cbbHttpConn, choices.ReadString(kProxySetSection, "HttpConn", kDirectConnection));
    selectByName(cbbFtpConn, choices.ReadString(kProxySetSection, "FtpConn", kDirectConnection));
}

void TOptionForm::message(const QString& caption, const QString& text) {
    // When OnMessage is set it replaces the message box entirely.
    if (OnMessage) {
        OnMessage(caption, text);
        return;
    }
    QMessageBox box(QMessageBox::Information, caption, text, QMessageBox::Ok, this);
    CentreOnParent(box);
    box.exec();
}

// Switches to the field's page, focuses the field when it can take focus, shows the text, and
// returns false so callers can write return refuse(...).
bool TOptionForm::refuse(int pageIndex, QWidget* field, const QString& text) {
    ShowPage(pageIndex);
    if (field->isEnabled() && field->isVisible()) field->setFocus();
    message(QStringLiteral("保存设置"), text);
    return false;
}

bool TOptionForm::checkFields() {
    // The folder box counts only with the fixed-folder choice: with the other it is greyed out, and a
    // person could neither see why a refusal names it nor mend it.
    const QString folder = edtDefaultDownDir->text().trimmed();
    // An empty folder box passes here; Apply then keeps the stored folder.
    if (rbCustomDir->isChecked() && !folder.isEmpty() && !usableFolder(folder))
        return refuse(pgGeneral, edtDefaultDownDir, QStringLiteral("下载目录无效或不可创建."));
    const struct {
        QSpinBox* box;
        int page;
        const char* label;
    } numbers[] = {
        {udMaxDownloadSpeed, pgNetwork, "将下载速度限制为"}, {udMaxUpSpeed, pgNetwork, "将上传速度限制为"},
        {udMaxDownloadNum, pgNetwork, "同时下载任务数"},     {udMaxUpNum, pgNetwork, "同时上传任务数"},
        {edtDiskCacheSize, pgCache, "最大磁盘缓存"},
    };
    for (const auto& n : numbers) {
        // hasAcceptableInput is false when the typed text does not parse to a number within the
        // box's range. The message quotes the box's own limits, so it stays right if those limits
        // change.
        if (!n.box->hasAcceptableInput())
            return refuse(n.page, n.box,
                          QStringLiteral("“%1”的值无效：请输入 %2 到 %3 之间的整数。")
                              .arg(QString::fromUtf8(n.label))
                              .arg(n.box->minimum())
                              .arg(n.box->maximum()));
    }
    bool isNumber = false;
    // toInt fails on empty text or text such as "12a". A value of "80" is refused as below 1024,
    // and "70000" as above 65535.
    const int port = edtUDPPort->text().trimmed().toInt(&isNumber);
    if (!isNumber || port < kLowestPort || port > 65535)
        return refuse(
            pgNetwork, edtUDPPort,
            QStringLiteral("“默认UDP端口”的值无效：请输入 %1 到 65535 之间的端口号。").arg(kLowestPort));
    return true;
}

bool TOptionForm::Apply() {
    // Every field is checked before anything changes: a refused apply leaves the settings as they were.
    if (!checkFields()) return false;
    TSystemParam& s = *env_.Settings;
    s.AutoStopSrv = chkAutoStopSrv->isChecked();
    s.WatchClipbord = chkWatchClipbord->isChecked();
    s.ShowFlowWind = chkFlowWindow->isChecked();
    s.SetAddIERightMenu(chkIEMenu->isChecked());
    if (RadioButton1->isChecked()) s.LiveUpdateType = 0;
    if (RadioButton2->isChecked()) s.LiveUpdateType = 1;
    if (RadioButton3->isChecked()) s.LiveUpdateType = 2;
    if (minGroup->checkedId() >= 0) s.MinType = minGroup->checkedId();
    if (closeGroup->checkedId() >= 0) s.CloseType = closeGroup->checkedId();
    // Mirrors the mapping used when loading: last folder gives 0, fixed folder gives 1.
    s.DownDirOption = rbLastDir->isChecked() ? 0 : 1;
    // Only a folder box in use is saved; an empty box keeps the folder (an empty one would be the root).
    const QString folder = edtDefaultDownDir->text().trimmed();
    if (rbCustomDir->isChecked() && !folder.isEmpty()) s.SetDownDir(folder.toStdString());
    s.MaxDownSpeed = udMaxDownloadSpeed->value();
    s.MaxUpSpeed = udMaxUpSpeed->value();
    s.UpTaskNum = udMaxUpNum->value();
    s.DownTaskNum = udMaxDownloadNum->value();
    s.MaxDiskCacheSize = edtDiskCacheSize->value();
    s.AutoStartDownTask = chkAutoStartDownTask->isChecked();
    s.FastCalcHash = chkFastCalcHash->isChecked();
    s.EnableUPNP = chkUPNP->isChecked();
    // checkFields has already held the text to the range 1024 to 65535, so the value fits uint16_t
    // unchanged.
    s.DefaultPort = static_cast<uint16_t>(edtUDPPort->text().trimmed().toInt());
    s.ExitDownloading = chkHintExitDownloading->isChecked();
    s.ShowBallWhenFinish = chkShowBallWhenFinish->isChecked();
    s.PlaySoundWhenFinish = chkPlaySoundWhenFinish->isChecked();
    // The autostart entry is only touched when the program file is known.
    if (!env_.ProgramFile.empty()) SetAutoStart(chkAutoStartup->isChecked(), env_.ProgramFile);
    s.Save();
    if (env_.Proxies != nullptr) {
        applyProxyChoices();
        // Listeners are told of the change only when a proxy manager exists, and only after the
        // proxy choices are written.
        if (env_.NotifySettingsChanged) env_.NotifySettingsChanged();
    }
    if (env_.PostApplySettings) env_.PostApplySettings();
    // The box is reloaded from the stored folder, so a box left empty shows the kept folder again.
    edtDefaultDownDir->setText(QString::fromStdString(s.DownDir.Get()));
    return true;
}

void TOptionForm::applyProxyChoices() {
    TIniFile& choices = env_.Proxies->ChoiceIni();
    // Uses the same 0, 1, 2 mapping that LoadValues reads back.
    const int option = rBtnIEProxy->isChecked() ? 1 : rBtnCustomProxy->isChecked() ? 2 : 0;
    // The writes are grouped between BeginUpdate and EndUpdate. A false result from EndUpdate is
    // reported as an unwritable file.
    choices.BeginUpdate();
    choices.WriteInteger(kProxySetSection, "Option", option);
    // The three connection names are written only for the custom option. With the other options
    // the file keeps the names chosen earlier.
    if (option == 2) {
        choices.WriteString(kProxySetSection, "SorrelServerConn", cbbSorrelConn->currentText().toStdString());
        choices.WriteString(kProxySetSection, "HttpConn", cbbHttpConn->currentText().toStdString());
        choices.WriteString(kProxySetSection, "FtpConn", cbbFtpConn->currentText().toStdString());
    }
    if (!choices.EndUpdate())
        message(QStringLiteral("保存设置"),
                QStringLiteral("无法写入文件 %1").arg(QString::fromStdString(choices.FileName())));
}

}  // namespace sorrel
