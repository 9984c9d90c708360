/*
 * Runs one HTTP GET at a time and hands its bytes, or a failure, to a single callback. Get cancels
 * any earlier request, checks the address, and connects the reply's signals so the body gathers in
 * received_. finish is the one exit: it takes the callback, resets all state through Cancel and
 * only then calls the callback, so the callback may start a new Get at once.
 */
#include "tools/linkhelper/AnswerFetcher.h"

#include <QHostAddress>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <cstdlib>

namespace tollet {

namespace {

bool allowedHost(const QUrl& url) {
    if (std::getenv("SORREL_LOOPBACK_ONLY") == nullptr) return true;
    const QString host = url.host();
    if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(host) && address.isInSubnet(QHostAddress("127.0.0.0"), 8);
}

}  // namespace

TAnswerFetcher::TAnswerFetcher(int timeoutMs, size_t maxBytes, QObject* parent)
    : QObject(parent), timeoutMs_(timeoutMs), maxBytes_(maxBytes) {}

TAnswerFetcher::~TAnswerFetcher() {
    Cancel();
}

void TAnswerFetcher::Cancel() {
    ++serial_;
    done_ = nullptr;
    if (QNetworkReply* reply = reply_.data()) {
        reply_.clear();
        // abort emits finished. Disconnecting first keeps that signal from reaching finish for a
        // request that is already cancelled.
        reply->disconnect(this);
        reply->abort();
        // deleteLater rather than delete, because Cancel can run inside one of this reply's own
        // signal handlers by way of finish.
        reply->deleteLater();
    }
    received_.clear();
}

void TAnswerFetcher::Get(const std::string& address, Done done) {
    Cancel();
    done_ = std::move(done);
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https") || !allowedHost(url)) {
        // Delivered later, like every other answer, so the caller sees one order of events.
        QTimer::singleShot(0, this, [this, serial = serial_] {
            if (serial == serial_) finish(false);
        });
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs_);
    QNetworkReply* reply = manager_.get(request);
    reply_ = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // A declared Content-Length above the cap fails before any body is read.
        if (length.isValid() && length.toULongLong() > maxBytes_) finish(false);
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        received_ += reply->readAll();
        if (static_cast<size_t>(received_.size()) > maxBytes_) finish(false);
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // The last buffered bytes may be left to read when finished arrives rather than after a
        // readyRead.
        if (reply->isOpen()) received_ += reply->readAll();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        finish(reply->error() == QNetworkReply::NoError && status == 200 &&
               static_cast<size_t>(received_.size()) <= maxBytes_);
    });
}

void TAnswerFetcher::finish(bool ok) {
    // The callback is moved out and the bytes copied before Cancel clears both.
    Done done = std::move(done_);
    const std::string bytes = ok ? received_.toStdString() : std::string();
    Cancel();
    if (done) done(ok, bytes);
}

}  // namespace tollet
