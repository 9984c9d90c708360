/*
 * Builds two labels in the form's status panel and keeps them current from the form's own messages
 * and a one-second timer. The first tick stops the timer and starts the status thread with
 * auto-login. After that, WM_NET_STATE_CHANGED restarts the timer, and its ticks retry the address
 * lookup until addressKnown_ is set. The worker in run() reports back only through queued calls
 * onto this object, so the labels and the form are touched on the window thread. stopThread breaks
 * the worker's HTTP request under requestLock_ and joins the worker before any new thread starts.
 */
#include "client/window/MainFormStatus.h"

#include <QHBoxLayout>
#include <QLabel>
#include <vector>

#include "client/channel/MainFormMessages.h"
#include "client/dialogs/Loginfrm.h"
#include "client/links/URLResolve.h"
#include "client/window/MainForm.h"
#include "common/HTTPClient.h"
#include "common/Order.h"

namespace sorrel {

TMainFormStatus::TMainFormStatus(TSorrelMainForm& form, std::function<bool()> networkOnline)
    : QObject(&form), form_(form), networkOnline_(std::move(networkOnline)) {
    QWidget* panel = form_.StatusPanel();
    lblNetState_ = new QLabel(panel);
    lblNetState_->setObjectName("lblNetState");
    // The outside address and provider come from the web service: shown as text, never as markup.
    lblNetState_->setTextFormat(Qt::PlainText);
    lblUserType_ = new QLabel(panel);
    lblUserType_->setObjectName("lblUserType");
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(8, 2, 8, 2);
    row->setSpacing(8);
    row->addWidget(lblNetState_);
    row->addWidget(lblUserType_);
    connect(&form_, &TSorrelMainForm::OwnMessage, this,
            [this](uint32_t msg, uint32_t wParam, uint32_t) { handle(msg, wParam); });
    statusTimer_.setInterval(1000);
    connect(&statusTimer_, &QTimer::timeout, this, &TMainFormStatus::statusTick);
    statusTimer_.start();
}

TMainFormStatus::~TMainFormStatus() {
    stopThread();
}

// natType 0 or 4 reads as an outside user; every other value, unknown ones included, reads as an
// inside user.
QString TMainFormStatus::UserTypeText(uint32_t natType) {
    return natType == 0 || natType == 4 ? QStringLiteral("│用户类型：外网用户")
                                        : QStringLiteral("│用户类型：内网用户");
}

// The quoted fields of the answer are used by position: the first is the address, the second the
// provider, and a fifth, when present, is appended right after the provider with no separator. For
// example, quoted fields "A" and "B" give "│IP: A  ISP: B". Fewer than two quoted fields give an
// empty string, which run treats as a failed lookup.
QString TMainFormStatus::AddressLine(const std::string& answer) {
    std::vector<std::string> quoted;
    ExtractEnclosed(answer, '"', '"', &quoted);
    if (quoted.size() < 2) return {};
    std::string line = "│IP: " + quoted[0] + "  ISP: " + quoted[1];
    if (quoted.size() >= 5) line += quoted[4];
    return QString::fromStdString(line);
}

void TMainFormStatus::handle(uint32_t msg, uint32_t wParam) {
    if (msg == WM_SESSION_STATE) {
        lblUserType_->setText(UserTypeText(wParam));
    } else if (msg == WM_NET_STATE_CHANGED) {
        // Offline, the label shows the unknown state. Online after a first auto-login attempt, the
        // timer resumes the lookup retries. Online before any attempt, the full auto-login run
        // starts now.
        if (!networkOnline_())
            lblNetState_->setText(QStringLiteral("│网络状态：未知"));
        else if (firstStatusTried_)
            statusTimer_.start();
        else
            StartAutoRunThread(true);
    }
}

void TMainFormStatus::statusTick() {
    // The first tick comes once the window is created; statusStarted_ is read and written only
    // here, on the window thread.
    if (!statusStarted_) {
        statusTimer_.stop();
        statusStarted_ = true;
        StartAutoRunThread(true);
        return;
    }
    if (addressKnown_) {
        statusTimer_.stop();
        return;
    }
    // A lookup still on its way is left to finish: starting anew every second would never let a slow
    // answer arrive.
    if (networkOnline_() && !lookupRunning_) StartAutoRunThread(false);
}

void TMainFormStatus::stopThread() {
    // The request asks the flag as it connects, so a break that comes before that is not lost.
    stopping_ = true;
    {
        std::lock_guard lock(requestLock_);
        if (request_) request_->Disconnect();
    }
    if (thread_.joinable()) thread_.join();
    // After the join no worker runs, so the running flag is cleared outright, and stopping_ is
    // reset only once the old worker can no longer read it.
    stopping_ = false;
    lookupRunning_ = false;
}

void TMainFormStatus::StartAutoRunThread(bool autoLogin) {
    stopThread();
    // The thread captures this; the destructor's stopThread joins it before the members are
    // destroyed.
    thread_ = std::thread([this, autoLogin] { run(autoLogin); });
}

void TMainFormStatus::post(uint32_t msg, uint32_t wParam) {
    // The call is queued onto this object, so the form handles the message on the window thread
    // after the current event, as if it had sent the message to itself.
    QMetaObject::invokeMethod(
        this, [this, msg, wParam] { form_.HandleOwnMessage(msg, wParam, 0); }, Qt::QueuedConnection);
}

void TMainFormStatus::run(bool autoLogin) {
    const bool online = networkOnline_();
    if (autoLogin) {
        if (online) {
            // This is set on the worker and read by handle on the window thread, which is why it
            // is atomic.
            firstStatusTried_ = true;
            std::string account;
            const bool automatic = OnAutoLoginAccount ? OnAutoLoginAccount() : GetAutoLoginAccount(account);
            if (automatic) post(WM_LOGIN_STATE, 1);
        }
        post(WM_APPLY_SETTINGS, 0);
    }
    // exchange claims the lookup; a caller that finds the flag already set returns without making
    // a request.
    if (!online || lookupRunning_.exchange(true)) return;
    addressKnown_ = false;
    TOrderBreak breaker;
    // Track gives stopThread the worker's live client, so Disconnect can break a pending request.
    breaker.Track = [this](THTTPClient* client) {
        std::lock_guard lock(requestLock_);
        request_ = client;
    };
    breaker.Stopped = [this] { return stopping_.load(); };
    const QString line = AddressLine(VarroDiskOrder().GetExternalIP(breaker));
    // A lookup that was told to stop does not write the label, even if an answer arrived.
    if (!line.isEmpty() && !stopping_) {
        addressKnown_ = true;
        QMetaObject::invokeMethod(
            this, [this, line] { lblNetState_->setText(line); }, Qt::QueuedConnection);
    }
    lookupRunning_ = false;
    // An auto-login run whose lookup failed posts a net-state change; because it was online,
    // firstStatusTried_ is set, so handle restarts the retry timer.
    if (autoLogin && line.isEmpty() && !stopping_) post(WM_NET_STATE_CHANGED, 1);
}

}  // namespace sorrel
