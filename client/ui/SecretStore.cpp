/*
 * Implements ISecretStore with QtKeychain jobs. Each call makes a job for the service name and
 * key, connects its finished signal to a callback bound to the caller's context, and starts it.
 * resultOf folds the job's error into Ok, NotFound or Unavailable, and a read hands over its text
 * only on Ok.
 */
#include "client/ui/SecretStore.h"

#include <qt6keychain/keychain.h>

namespace sorrel {
namespace {

ISecretStore::TResult resultOf(const QKeychain::Job& job) {
    switch (job.error()) {
        case QKeychain::NoError:
            return ISecretStore::TResult::Ok;
        case QKeychain::EntryNotFound:
            return ISecretStore::TResult::NotFound;
        // Every other keychain error, such as a refused access or no store at all, is reported as
        // Unavailable.
        default:
            return ISecretStore::TResult::Unavailable;
    }
}

// A job that deletes itself when done and never falls back to a file in the clear.
template <class Job>
Job* makeJob(const QString& service, const std::string& key) {
    auto* job = new Job(service);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(QString::fromStdString(key));
    return job;
}

}  // namespace

void TKeychainSecretStore::Read(const std::string& key, QObject* context, TReadDone done) {
    auto* job = makeJob<QKeychain::ReadPasswordJob>(service_, key);
    QObject::connect(job, &QKeychain::Job::finished, context, [done = std::move(done)](QKeychain::Job* j) {
        const TResult result = resultOf(*j);
        // finished hands over the base Job, but this job was made as a ReadPasswordJob just above.
        const auto* read = static_cast<QKeychain::ReadPasswordJob*>(j);
        // On NotFound or Unavailable the callback gets an empty secret.
        done(result, result == TResult::Ok ? read->textData().toStdString() : std::string());
    });
    job->start();
}

void TKeychainSecretStore::Write(const std::string& key, const std::string& secret, QObject* context,
                                 TDone done) {
    auto* job = makeJob<QKeychain::WritePasswordJob>(service_, key);
    job->setTextData(QString::fromStdString(secret));
    QObject::connect(job, &QKeychain::Job::finished, context,
                     [done = std::move(done)](QKeychain::Job* j) { done(resultOf(*j)); });
    job->start();
}

void TKeychainSecretStore::Remove(const std::string& key, QObject* context, TDone done) {
    auto* job = makeJob<QKeychain::DeletePasswordJob>(service_, key);
    QObject::connect(job, &QKeychain::Job::finished, context,
                     [done = std::move(done)](QKeychain::Job* j) { done(resultOf(*j)); });
    job->start();
}

}  // namespace sorrel
