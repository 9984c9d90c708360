// TOptionForm: the settings dialog. Its pages edit the client's settings (Syscfg.ini), the proxy
// choices of Proxy.ini ([ProxySet]) and the autostart entry that stands for the Run value. Applying
// checks every field first and, only when all are valid, saves both files (each write replaces its file
// atomically), tells the service to reload (217) and asks the main window to apply the settings.
//
// Failure contract: a value out of range, a download folder that cannot be made or written, is refused
// with the field named, its page opened and the field focused; nothing is changed, in memory or on
// disk. A Proxy.ini that cannot be written is reported. Window thread only; at most one dialog is open.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <functional>
#include <string>

namespace sorrel {

class ISecretStore;
class TProxyServerManager;
class TSkinButton;
class TSystemParam;

// What the dialog works on; the program fills it from the command module and the main window.
struct TOptionFormEnv {
    TSystemParam* Settings = nullptr;
    TProxyServerManager* Proxies = nullptr;       // null: the proxy page's lists stay empty
    ISecretStore* Secrets = nullptr;              // the proxy passwords of the proxy list
    std::function<void()> NotifySettingsChanged;  // command 217 to the service
    std::function<void()> PostApplySettings;      // WM_APPLY_SETTINGS to the main window
    std::string ProgramFile;                      // what the autostart entry runs
    std::string ProgramDir;                       // where the finish sound lies
};

// The autostart entry's name, and its switch (start hidden in the tray).
inline constexpr const char* kAutostartName = "Sorrel";
inline constexpr const char* kAutostartSwitch = "/m";
// Writes the entry when on (unless one that runs the program with the switch, ignoring case, is
// there), deletes it when off. Failures are ignored.
void SetAutoStart(bool on, const std::string& programFile);

class TOptionForm : public QDialog {
    Q_OBJECT
public:
    enum TPage { pgGeneral, pgNetwork, pgUpdate, pgProxy, pgNotice, pgCache, pgCount };

    explicit TOptionForm(TOptionFormEnv env, QWidget* parent = nullptr);
    ~TOptionForm() override;

    // Brings an open dialog to the front, or opens one on the page (0 when out of range), modally.
    static void ShowOptions(int page, const TOptionFormEnv& env, QWidget* parent);
    static TOptionForm* Current();

    // Every control from the settings file and Proxy.ini again.
    void LoadValues();
    // Checks, then saves and announces; false when a check refused a field (nothing changed then).
    bool Apply();
    void ShowPage(int page);

    // How the dialog's boxes are shown (tests read them); unset: an information box owned by it.
    std::function<void(const QString& caption, const QString& text)> OnMessage;
    // Runs the proxy list (tests script it); unset: TProxyManagerForm, modal.
    std::function<void()> OnProxyManager;
    // Chooses a folder (true when one was chosen); unset: the folder dialog.
    std::function<bool(QString& folder)> OnSelectFolder;

    QLabel* lblHeader = nullptr;
    QListWidget* lbPages = nullptr;
    QGroupBox* gbInfo = nullptr;
    QStackedWidget* PageOptions = nullptr;
    // 常规设置
    QCheckBox* chkAutoStartup = nullptr;
    QCheckBox* chkIEMenu = nullptr;
    QCheckBox* chkWatchClipbord = nullptr;
    QCheckBox* chkFlowWindow = nullptr;
    QCheckBox* chkAutoStopSrv = nullptr;
    QLabel* Label20 = nullptr;
    QGroupBox* rgClose = nullptr;
    QButtonGroup* closeGroup = nullptr;
    QGroupBox* rgMin = nullptr;
    QButtonGroup* minGroup = nullptr;
    QRadioButton* rbLastDir = nullptr;
    QRadioButton* rbCustomDir = nullptr;
    QLineEdit* edtDefaultDownDir = nullptr;
    QPushButton* btnSelDownDir = nullptr;
    // 网络设置
    QSpinBox* udMaxDownloadSpeed = nullptr;
    QSpinBox* udMaxUpSpeed = nullptr;
    QSpinBox* udMaxDownloadNum = nullptr;
    QSpinBox* udMaxUpNum = nullptr;
    QCheckBox* chkAutoStartDownTask = nullptr;
    QCheckBox* chkFastCalcHash = nullptr;
    QCheckBox* chkUPNP = nullptr;
    QLineEdit* edtUDPPort = nullptr;
    // 升级设置
    QRadioButton* RadioButton1 = nullptr;
    QRadioButton* RadioButton2 = nullptr;
    QRadioButton* RadioButton3 = nullptr;
    // 代理设置
    QRadioButton* rBtnUnEnableProxy = nullptr;
    QRadioButton* rBtnIEProxy = nullptr;
    QRadioButton* rBtnCustomProxy = nullptr;
    QComboBox* cbbSorrelConn = nullptr;
    QComboBox* cbbHttpConn = nullptr;
    QComboBox* cbbFtpConn = nullptr;
    QPushButton* btnProxyManager = nullptr;
    // 消息提示
    QCheckBox* chkHintExitDownloading = nullptr;
    QCheckBox* chkShowBallWhenFinish = nullptr;
    QCheckBox* chkPlaySoundWhenFinish = nullptr;
    // 缓存设置
    QSpinBox* edtDiskCacheSize = nullptr;
    // Buttons
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnUpdate = nullptr;
    TSkinButton* btnClose = nullptr;

protected:
    // The top strip drags the dialog; the page list takes the focus when the dialog is activated.
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    // Optionfrm.cpp: the controls
    void buildControls();
    QWidget* buildGeneralPage();
    QWidget* buildNetworkPage();
    QWidget* buildUpdatePage();
    QWidget* buildProxyPage();
    QWidget* buildNoticePage();
    QWidget* buildCachePage();
    void watchChanges();
    void changed();
    void dirOptionClicked();
    void proxyOptionClicked();
    void selectDownDir();
    void runProxyManager();
    // OptionfrmApply.cpp: loading, checking and applying
    void loadProxyLists();
    bool checkFields();
    bool refuse(int page, QWidget* field, const QString& text);
    void applyProxyChoices();
    void message(const QString& caption, const QString& text);

    TOptionFormEnv env_;
    QWidget* title_ = nullptr;
    bool loading_ = false;
};

}  // namespace sorrel
