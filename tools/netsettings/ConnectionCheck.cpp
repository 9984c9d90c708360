/*
 * Checks Internet access without blocking: a HEAD goes to the first probe, then to the second if
 * the first fails, and after any 200 a GET fetches a page whose first <h2> text is reported as the
 * outside address. Each step runs in a callback that starts the next one, and done_ and running_
 * carry the state across them. An unusable address fails through a zero-delay timer instead of
 * calling back at once, so done always runs from the event loop after Start has returned.
 */
#include "tools/netsettings/ConnectionCheck.h"

#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <cstdlib>

namespace orrin {

namespace {

// An address a request may go to; under SORREL_LOOPBACK_ONLY only loopback ones.
bool usable(const std::string& address, QUrl& url) {
    // StrictMode refuses malformed addresses, and only http or https with a host is accepted.
    url = QUrl(QString::fromStdString(address), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != "http" && scheme != "https")) return false;
    if (std::getenv("SORREL_LOOPBACK_ONLY") == nullptr) return true;
    QHostAddress host;
    return url.host().compare("localhost", Qt::CaseInsensitive) == 0 ||
           (host.setAddress(url.host()) && host.isInSubnet(QHostAddress("127.0.0.0"), 8));
}

}  // namespace

// Example: "x<h2>abc</h2>y" gives open 1 and close 8, so the text is substr(5, 3), "abc"; 4 is the
// length of "<h2>".
std::string OutsideAddressOf(const std::string& page) {
    const size_t open = page.find("<h2>");
    if (open == std::string::npos) return {};
    const size_t close = page.find("</h2>", open + 4);
    if (close == std::string::npos) return {};
    return page.substr(open + 4, close - open - 4);
}

TConnectionCheck::TConnectionCheck(TCheckAddresses addresses, QObject* parent)
    : QObject(parent), addresses_(std::move(addresses)) {}

bool TConnectionCheck::Start(Done done) {
    // While a check runs, Start refuses, so done_ is never replaced mid-check.
    if (running_) return false;
    running_ = true;
    done_ = std::move(done);
    probe(addresses_.FirstProbe, [this](bool ok) {
        if (ok) return fetchOutside();
        probe(addresses_.SecondProbe, [this](bool ok) {
            if (ok) return fetchOutside();
            running_ = false;
            // running_ is cleared and done_ moved out before the call, so a done that starts a new
            // check does not have its own callback overwritten.
            Done done = std::move(done_);
            if (done) done(false, {});
        });
    });
    return true;
}

void TConnectionCheck::probe(const std::string& address, std::function<void(bool)> next) {
    QUrl url;
    if (!usable(address, url)) {
        // Deferred to the event loop, so even a failure never runs next inside Start.
        QTimer::singleShot(0, this, [next] { next(false); });
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(addresses_.TimeoutMs);
    QNetworkReply* reply = manager_.head(request);
    connect(reply, &QNetworkReply::finished, this, [reply, next] {
        reply->deleteLater();
        // Counts as reachable only with no network error and HTTP status 200.
        next(reply->error() == QNetworkReply::NoError &&
             reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200);
    });
}

void TConnectionCheck::fetchOutside() {
    auto finish = [this](const std::string& outside) {
        running_ = false;
        Done done = std::move(done_);
        if (done) done(true, outside);
    };
    QUrl url;
    if (!usable(addresses_.OutsideAddressPage, url)) {
        QTimer::singleShot(0, this, [finish] { finish({}); });
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(addresses_.TimeoutMs);
    QNetworkReply* reply = manager_.get(request);
    // Shared because both the readyRead and finished handlers append to the same buffer.
    auto page = std::make_shared<QByteArray>();
    connect(reply, &QNetworkReply::readyRead, this, [reply, page] {
        *page += reply->read(kMaxPageBytes - page->size());
        // Reading at most the bytes left keeps the page at kMaxPageBytes; the abort then ends the
        // reply with OperationCanceledError.
        if (page->size() >= kMaxPageBytes) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [reply, page, finish] {
        reply->deleteLater();
        if (reply->isOpen()) *page += reply->read(kMaxPageBytes - page->size());
        // A reply cut off by that abort still counts as success, because the page is full and its
        // <h2> may already be in it.
        const bool ok =
            reply->error() == QNetworkReply::NoError ||
            (reply->error() == QNetworkReply::OperationCanceledError && page->size() >= kMaxPageBytes);
        finish(ok ? OutsideAddressOf(page->toStdString()) : std::string());
    });
}

}  // namespace orrin
