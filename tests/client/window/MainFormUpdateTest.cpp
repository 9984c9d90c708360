// The update: notice 1031's choices (the versions, LiveUpdateType, the three answers), the package
// downloaded through the real service from nginx into the Update folder, and the package run only when
// its Ed25519 signature verifies against the configured key.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <QApplication>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>

#include "client/channel/DataModulefrm.h"
#include "client/window/MainFormUpdate.h"
#include "common/SystemOptionUnit.h"
#include "platform/IniFile.h"
#include "support/ModalScript.h"
#include "support/ServiceProcess.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TChoice = TMainFormUpdate::TChoice;

// Sizes the output for EVP_EncodeBlock, which writes four characters per started group of three
// bytes and then a terminating NUL. For example, a 64-byte signature gives (64+2)/3 = 22 groups,
// so 88 characters plus one byte for the NUL.
std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    // EVP_EncodeBlock returns the length without the NUL, so the resize drops the terminator. The
    // 64-byte signature ends as 88 characters, and a 32-byte public key as 44.
    out.resize(size_t(n));
    return out;
}

// An Ed25519 key pair made for the test.
class TSigner {
public:
    // Each instance generates a fresh Ed25519 key. This is why `signer` and `other` in the tests
    // never verify each other's signatures. The key-generation context is freed by its unique_ptr
    // as soon as the key exists.
    TSigner() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
        EVP_PKEY_keygen_init(context.get());
        EVP_PKEY_keygen(context.get(), &key_);
    }
    ~TSigner() { EVP_PKEY_free(key_); }
    // Copies out the raw 32-byte public key and returns it as base64. `setKey` writes this form to
    // the settings file, and `VerifyPackage` takes it as its key argument.
    std::string PublicKey() const {
        std::string raw(32, '\0');
        size_t length = raw.size();
        EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &length);
        return base64(raw);
    }
    // Ed25519 signs in one shot with no separate digest, so the digest argument to
    // EVP_DigestSignInit is null. The result is the raw 64-byte signature. `publish` stores it
    // base64-encoded beside a package, and the strict test passes it raw.
    std::string Sign(const std::string& bytes) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_);
        std::string signature(64, '\0');
        size_t length = signature.size();
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return signature;
    }

private:
    EVP_PKEY* key_ = nullptr;
};

// The offer is split on CR LF, and spaces around '=' are trimmed from the key and the value. A
// line with an unknown key such as `x=y` is ignored rather than refused.
TEST(MainFormUpdate, OffersAndSignaturesAreReadStrictly) {
    const auto offer =
        TMainFormUpdate::ParseOffer("UpVerStr=2.1.0\r\nUpFileUrl = http://127.0.0.1/u.run\r\nx=y");
    EXPECT_EQ(offer.FileUrl, "http://127.0.0.1/u.run");
    EXPECT_EQ(offer.Version, "2.1.0");

    test::TempFolder dir;
    TSigner signer, other;
    const std::string package = "#!/bin/sh\necho updated\n";
    test::WriteFile(dir / "u.run", package);
    // `why` is filled with a reason whenever a package is refused. The loop below checks that it
    // is never left empty on refusal.
    std::string why;
    EXPECT_TRUE(TMainFormUpdate::VerifyPackage((dir / "u.run").string(), signer.Sign(package),
                                               signer.PublicKey(), why));
    // The same signature is accepted in two forms: as 64 raw bytes, and as base64 text followed by
    // a newline, which is how a `.sig` file published by the service test looks.
    EXPECT_TRUE(TMainFormUpdate::VerifyPackage((dir / "u.run").string(), base64(signer.Sign(package)) + "\n",
                                               signer.PublicKey(), why));
    struct Case {
        std::string signature, key;
    } refused[] = {
        {signer.Sign(package + " "), signer.PublicKey()},  // another file's signature
        {other.Sign(package), signer.PublicKey()},         // another key's
        {signer.Sign(package), other.PublicKey()},
        {signer.Sign(package).substr(0, 63), signer.PublicKey()},
        {signer.Sign(package), "not a key"},
        {signer.Sign(package), ""},
        // Long answers once wrote past the decoding buffer before their length was checked.
        {base64(signer.Sign(package) + std::string(5, 'x')), signer.PublicKey()},
        {base64(std::string(300, 'x')), signer.PublicKey()},
        {base64(std::string(3000, '\xff')), signer.PublicKey()},  // what a heap check notices at once
        {std::string(4000, 'A'), signer.PublicKey()},
        {signer.Sign(package), base64(std::string(64, 'k'))},
        {signer.Sign(package), std::string(400, 'A')},
        {signer.Sign(package), base64(std::string(3000, '\xff'))},
        {base64(signer.Sign(package)).substr(0, 84), signer.PublicKey()},
        {signer.Sign(package), signer.PublicKey().substr(0, 40)},
        {base64(signer.Sign(package)) + "AAAA", signer.PublicKey()},
        {"%" + base64(signer.Sign(package)).substr(1), signer.PublicKey()},
        // Small-order keys: the all-zero key verifies the all-zero signature of anything.
        {std::string(64, '\0'), base64(std::string(32, '\0'))},
        {signer.Sign(package), base64(std::string(32, '\0'))},
        {std::string(64, '\0'), base64(std::string(1, '\x01') + std::string(31, '\0'))},
        {std::string(64, '\0'), base64(std::string(1, '\x01') + std::string(30, '\0') + '\x80')},
        {std::string(64, '\0'), base64(std::string(1, '\xec') + std::string(30, '\xff') + '\x7f')},
        {std::string(64, '\0'), base64(std::string(1, '\xee') + std::string(30, '\xff') + '\xff')},
        {std::string(64, '\0'), signer.PublicKey()},  // an all-zero signature, whatever the key
    };
    // `why` is cleared before each case, so each refusal must give its own reason. Without the
    // clear, a reason from an earlier case would satisfy the check.
    for (const Case& c : refused) {
        why.clear();
        EXPECT_FALSE(TMainFormUpdate::VerifyPackage((dir / "u.run").string(), c.signature, c.key, why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(MainFormUpdate, EmptyingTheFolderGoesFourLevelsAndNeverFollowsALink) {
    test::TempFolder dir;
    const fs::path update = dir / "Update";
    fs::create_directories(update / "a" / "b" / "c" / "d");
    for (const fs::path& f : {update / "1", update / "a" / "2", update / "a" / "b" / "c" / "4",
                              update / "a" / "b" / "c" / "d" / "5"})
        test::WriteFile(f, "x");
    // A read-only file is still expected to be removed. Emptying the folder must not stop at files
    // the owner cannot write.
    fs::permissions(update / "a" / "2", fs::perms::owner_read);
    fs::create_directories(dir / "outside");
    test::WriteFile(dir / "outside" / "keep", "x");
    // The link points outside the Update folder. The link itself must go, while the file it leads
    // to must survive.
    fs::create_directory_symlink(dir / "outside", update / "link");
    TMainFormUpdate::EmptyUpdateFolder(update.string());
    EXPECT_FALSE(fs::exists(update / "1"));
    EXPECT_FALSE(fs::exists(update / "a" / "2"));
    EXPECT_FALSE(fs::exists(update / "a" / "b" / "c" / "4"));
    // Files at depths one to four below Update are removed, and the file in the fifth directory
    // level is kept. This fixes how deep the clearing goes.
    EXPECT_TRUE(fs::exists(update / "a" / "b" / "c" / "d" / "5"));  // a fifth level is left
    EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(update / "link")));

    // A folder that does not exist yet is created, together with its missing parents, instead of
    // failing.
    TMainFormUpdate::EmptyUpdateFolder((dir / "new" / "Update").string());
    EXPECT_TRUE(fs::is_directory(dir / "new" / "Update"));
}

// Each test runs against a real service started in a temporary root. The callbacks record each
// question, package run, quit and message, so no dialog opens and no package is actually executed.
class MainFormUpdateServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(test::StartServiceAndClient(root_.path(), service_, dm_), "");
        // Waits until the client gets any answer from the service, so the updates below are not
        // asked of a service that is still starting.
        ASSERT_TRUE(test::PollUntil([&] { return dm_->GetTaskCount() >= 0; }, 10s));
        window_ = std::make_unique<QWidget>();
        update_ = std::make_unique<TMainFormUpdate>(*dm_, window_.get());
        // The answer returned is whatever `answer_` holds when the notice arrives. Each test step
        // sets it before calling `NewVersionAvailable`.
        update_->OnAskChoice = [this](const std::string& version) {
            asked_.push_back(version);
            return answer_;
        };
        update_->OnRunPackage = [this](const std::string& package) {
            ran_.push_back(package);
            return true;
        };
        update_->OnQuit = [this] { ++quits_; };
        update_->OnMessage = [this](const QString& caption, const QString& text) {
            messages_.push_back(caption + "|" + text);
        };
    }
    void TearDown() override {
        update_.reset();
        dm_.reset();
    }
    // The version field is always "2.0", which is why the first question recorded is "2.0".
    std::string offer(const std::string& name) {
        return "UpFileUrl=" + nginx_.Url("/files/" + name) + "\nUpVerStr=2.0";
    }
    // An empty signature publishes no `.sig` file at all. This gives the unsigned case.
    void publish(const std::string& name, const std::string& bytes, const std::string& signature) {
        test::WriteFile(nginx_.www() / name, bytes);
        if (!signature.empty()) test::WriteFile(nginx_.www() / (name + ".sig"), base64(signature));
    }
    // The key is read from the `PublicKey` entry of the `Update` section of the settings file. An
    // empty value means no key is configured.
    void setKey(const std::string& key) {
        TIniFile(dm_->SystemParam().SettingsFile()).WriteString("Update", "PublicKey", key);
    }
    // The package as the service left it, once its download has ended.
    std::string waitPackage(const std::string& name) {
        // Waits up to 60 s for a non-empty file and no running task, so the file is complete
        // before anyone reads or verifies it.
        const fs::path path = fs::path(dm_->DataDir()) / "Update" / name;
        EXPECT_TRUE(QtPollUntil(
            [&] { return fs::exists(path) && fs::file_size(path) > 0 && dm_->GetRunningCount() == 0; }, 60s));
        return path.string();
    }

    test::TempFolder root_;
    test::NginxServer nginx_;
    std::unique_ptr<test::ServiceProcess> service_;
    std::unique_ptr<TDM> dm_;
    std::unique_ptr<QWidget> window_;
    std::unique_ptr<TMainFormUpdate> update_;
    TChoice answer_ = TChoice::Later;
    std::vector<std::string> asked_, ran_;
    std::vector<QString> messages_;
    int quits_ = 0;
};

// The steps share one `update_`, so their state builds up. "Never" makes later optional notices go
// unasked, a required version equal to the newest is fetched without a question, and once a
// package is requested, further notices are ignored.
TEST_F(MainFormUpdateServiceTest, TheChoicesDecideWhetherAPackageIsFetched) {
    publish("u.run", "package", "");
    struct Step {
        uint32_t required, newest;
        uint8_t liveUpdateType;
        TChoice answer;
        size_t asked;
        bool requested;
    } steps[] = {
        {1, 2, 2, TChoice::Now, 0, false},    // 2: ignored
        {1, 2, 1, TChoice::Later, 1, false},  // asked; later: the next notice asks again
        {1, 2, 1, TChoice::Never, 2, false},  // asked again; never: no more questions
        {1, 2, 1, TChoice::Now, 2, false},
        {2, 2, 2, TChoice::Later, 2, true},  // the required version: fetched at once, whatever the setting
        {1, 2, 0, TChoice::Now, 2, true},    // a package on its way: notices are ignored
    };
    for (const Step& s : steps) {
        dm_->SystemParam().LiveUpdateType = s.liveUpdateType;
        answer_ = s.answer;
        update_->NewVersionAvailable(s.required, s.newest, offer("u.run"));
        // `asked_` counts every question so far, not just those of this step. This is why it stays
        // at 2 after the "never" answer.
        EXPECT_EQ(asked_.size(), s.asked) << s.required << " " << int(s.liveUpdateType);
        EXPECT_EQ(update_->Requested(), s.requested) << s.required << " " << int(s.liveUpdateType);
    }
    EXPECT_EQ(asked_.front(), "2.0");
    EXPECT_TRUE(update_->Declined());
    // The package read here is the one requested by the fifth step. No later step starts another
    // download.
    EXPECT_EQ(test::ReadFile(waitPackage("u.run")), "package");
}

TEST_F(MainFormUpdateServiceTest, APackageRunsOnlyWhenItsSignatureVerifies) {
    TSigner signer, other;
    const std::string good = "#!/bin/sh\nexit 0\n";
    publish("good.run", good, signer.Sign(good));
    publish("forged.run", good + "rm -rf ~\n", signer.Sign(good));
    publish("other.run", good, other.Sign(good));
    publish("unsigned.run", good, "");
    publish("kept.run", good, signer.Sign(good));
    // With LiveUpdateType 0, an optional version (required 1, newest 2) is fetched at once without
    // a question, as the check after each notice confirms.
    dm_->SystemParam().LiveUpdateType = 0;

    struct Case {
        const char* name;
        bool keySet, runs;
    } cases[] = {
        {"unsigned.run", true, false}, {"forged.run", true, false},
        {"other.run", true, false},    {"kept.run", false, false},  // no key: kept, never run
        {"good.run", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The key is rewritten before each notice. "kept.run" is therefore checked with no key
        // configured, and every other case with the signer's key.
        setKey(c.keySet ? signer.PublicKey() : "");
        messages_.clear();
        update_->NewVersionAvailable(1, 2, offer(c.name));
        ASSERT_TRUE(update_->Requested());
        const std::string package = waitPackage(c.name);
        // Hands the finished download to the verification. `Requested` only turns false once the
        // package has been either run or refused, which is what the next poll waits for.
        update_->PackageFinished(package);
        ASSERT_TRUE(QtPollUntil([&] { return !update_->Requested(); }, 30s));
        // Every case produces exactly one message: the success caption when the package runs,
        // otherwise a text naming the package's path, which stays on disk.
        ASSERT_EQ(messages_.size(), 1u);
        if (c.runs) {
            EXPECT_EQ(ran_, std::vector<std::string>{package});
            EXPECT_EQ(quits_, 1);
            EXPECT_TRUE(messages_[0].startsWith(QString::fromUtf8("升级成功|")))
                << messages_[0].toStdString();
        } else {
            EXPECT_TRUE(ran_.empty());
            EXPECT_TRUE(messages_[0].contains(QString::fromStdString(package))) << messages_[0].toStdString();
        }
    }
    // Once started, later notices change nothing.
    update_->NewVersionAvailable(2, 2, offer("good.run"));
    // The good package ran and quit was called, so the update is finished. Even a required-version
    // notice starts no new request.
    EXPECT_FALSE(update_->Requested());
}

}  // namespace
}  // namespace sorrel
