// The client's command module against a real UDP peer on 127.0.0.1: a small service stand-in built on
// the same transport records every command and answers as each test scripts it.
#include "client/channel/DataModulefrm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "common/UrlLinkClass.h"
#include "support/Deadline.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// The expected bytes, written field by field here rather than by the module's own writer.
struct TBytes {
    Bytes b;
    TBytes& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    TBytes& u16(uint16_t v) { return le(v, 2); }
    TBytes& u32(uint32_t v) { return le(v, 4); }
    TBytes& u64(uint64_t v) { return le(v, 8); }
    TBytes& raw(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    TBytes& str(std::string_view s) { return u16(static_cast<uint16_t>(s.size())).raw(s); }
    TBytes& head(uint16_t code) { return u16(code).u16(0); }
    TBytes& le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    operator Bytes() const { return b; }
};

// The service stand-in: one socket on 127.0.0.1, requests answered by a script.
class TResponder {
public:
    struct TReceived {
        Bytes Body;
        uint8_t Flag = 0;
        uint32_t UserID = 0;
        uint32_t Sequence = 0;
    };
    // Given the body and how many messages of its code came so far (1 for the first), the reply or none.
    using TScript = std::function<std::optional<Bytes>(const Bytes& body, int nth)>;

    TResponder() {
        udp_.UserID = 0x00C0FFEE;
        udp_.BindAddress = kLoopback;
        udp_.WorkThreadCount = 1;
        udp_.SetDefaultPort(42100);
        udp_.OnUDPClientRead = [this](TUDPWorkThread&, TRecvData& d) { onRead(d); };
        udp_.SetActive(true);
    }
    ~TResponder() { udp_.SetActive(false); }

    uint16_t Port() const { return static_cast<uint16_t>(udp_.DefaultPort()); }
    TUDPClient& Transport() { return udp_; }

    void Script(TScript script) {
        std::lock_guard lock(lock_);
        script_ = std::move(script);
    }
    std::vector<TReceived> Received() {
        std::lock_guard lock(lock_);
        return received_;
    }
    void Clear() {
        std::lock_guard lock(lock_);
        received_.clear();
    }
    bool WaitFor(size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(lock_);
        return arrived_.wait_for(lock, limit, [&] { return received_.size() >= count; });
    }

private:
    void onRead(TRecvData& d) {
        Bytes body(d.Body, d.Body + d.BodyLength);
        std::optional<Bytes> reply;
        {
            std::lock_guard lock(lock_);
            received_.push_back({body, d.Flag, d.UserID, d.Sequence});
            int nth = 0;
            for (const auto& r : received_)
                if (r.Body.size() >= 2 && body.size() >= 2 && r.Body[0] == body[0] && r.Body[1] == body[1])
                    ++nth;
            if (script_) reply = script_(body, nth);
            arrived_.notify_all();
        }
        if (!reply || !(d.Flag & 1)) return;
        const auto length = static_cast<int32_t>(reply->size());
        if (length <= TUDPClient::kReplyCapacity) {
            std::copy(reply->begin(), reply->end(), d.ReplyBuffer);
            d.ReplyLength = length;
        } else {
            // Longer than any reply buffer: sent by hand, as a faulty peer might.
            udp_.SendMessage(d.PeerIP, d.PeerPort, reply->data(), length, d.Flag, d.Sequence, d.UserID,
                             d.Socket);
        }
    }

    TUDPClient udp_;
    std::mutex lock_;
    std::condition_variable arrived_;
    TScript script_;
    std::vector<TReceived> received_;
};

// A reply of the given code with an i32 after the head.
Bytes IntReply(uint16_t code, int32_t value) {
    return TBytes().head(code).u32(static_cast<uint32_t>(value));
}

class DataModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().string().empty());
        TDMConfig config;
        config.DataDir = dir_.path().string();
        config.StartNetWatcher = false;
        dm_ = std::make_unique<TDM>(config);
        ASSERT_TRUE(dm_->BindError().empty()) << dm_->BindError();
        dm_->SystemParam().DefaultPort = service_.Port();
        dm_->SystemParam().DownDir.Set(dir_.path().string() + "/dl/");
        dm_->SystemParam().Save();
        dm_->SetEventQueuedHandler([this] {
            std::lock_guard lock(eventLock_);
            eventWake_.notify_all();
        });
        dm_->RegisterClient(0x00ABCDEF);
        ASSERT_TRUE(service_.WaitFor(1));
        // Every request gets a plain 8-byte answer unless a test says otherwise.
        service_.Script([](const Bytes& body, int) {
            return IntReply(static_cast<uint16_t>(body[0] | body[1] << 8), 0);
        });
        // The first answer after an announcement that no answer had come before makes it again (it
        // may have been sent before the service listened).
        ASSERT_GE(dm_->GetTaskCount(), 0);
        ASSERT_TRUE(service_.WaitFor(3));
        EXPECT_EQ(service_.Received()[2].Body, service_.Received()[0].Body);
        service_.Clear();
    }

    // The scripts may refer to a test's locals: gone before the module says goodbye.
    void TearDown() override {
        service_.Script({});
        dm_.reset();
    }

    // The one command the call sent.
    TResponder::TReceived SentBy(const std::function<void()>& call) {
        service_.Clear();
        call();
        EXPECT_TRUE(service_.WaitFor(1));
        auto received = service_.Received();
        return received.empty() ? TResponder::TReceived{} : received.front();
    }

    std::vector<TDMEvent> WaitEvents(size_t count) {
        std::vector<TDMEvent> all;
        std::unique_lock lock(eventLock_);
        eventWake_.wait_for(lock, 5s, [&] {
            for (auto& e : dm_->TakeEvents())
                all.push_back(std::move(e));
            return all.size() >= count;
        });
        return all;
    }

    test::TempFolder dir_;
    TResponder service_;
    std::unique_ptr<TDM> dm_;
    std::mutex eventLock_;
    std::condition_variable eventWake_;
};

TEST_F(DataModuleTest, RegistrationAnnouncesWindowAndClientPortFromOwnUserID) {
    const auto sent = SentBy([&] { dm_->RegisterClient(0x01020304); });
    EXPECT_EQ(sent.Body, Bytes(TBytes().head(200).u32(0x01020304).u16(dm_->ClientPort())));
    EXPECT_EQ(sent.Flag & 1, 0);
    EXPECT_EQ(sent.UserID, kClientUserID);
    EXPECT_NE(dm_->ClientPort(), 0);
    // The port actually bound is what the settings file now holds for the service to find.
    TSystemParam reread(dir_.path().string() + "/Syscfg.ini", TSettingsOwner::Client);
    EXPECT_EQ(reread.UIDefaultPort.load(), dm_->ClientPort());
}

TEST_F(DataModuleTest, EveryCommandGoesOutByteForByte) {
    const std::string hash(40, 'A');
    struct TCase {
        const char* name;
        std::function<void(TDM&)> call;
        Bytes expected;
        bool request;
    };
    const std::vector<TCase> cases = {
        {"202", [](TDM& d) { d.DeleteTask(7, true); }, TBytes().head(202).u32(7).u8(1), false},
        {"202 keep", [](TDM& d) { d.DeleteTask(0x7FFFFFFF, false); },
         TBytes().head(202).u32(0x7FFFFFFF).u8(0), false},
        {"203", [](TDM& d) { d.StartTask(7); }, TBytes().head(203).u32(7), false},
        {"204", [](TDM& d) { d.StopTask(7); }, TBytes().head(204).u32(7), false},
        {"205", [](TDM& d) { d.GetTaskInfo(7); }, TBytes().head(205).u32(7), true},
        {"206", [](TDM& d) { d.GetTaskInfoByIndex(-1); }, TBytes().head(206).u32(0xFFFFFFFF), true},
        {"207", [](TDM& d) { d.GetTaskCount(); }, TBytes().head(207), true},
        {"208", [](TDM& d) { d.StartAllTasks(); }, TBytes().head(208), false},
        {"209", [](TDM& d) { d.StopAllTasks(); }, TBytes().head(209), false},
        {"211", [](TDM& d) { d.GetSourceCount(9); }, TBytes().head(211).u32(9), true},
        {"212", [](TDM& d) { d.GetSourceInfo(9, -1); }, TBytes().head(212).u32(9).u32(0xFFFFFFFF), true},
        {"213", [](TDM& d) { d.GetBlockStates(9); }, TBytes().head(213).u32(9), true},
        {"215", [](TDM& d) { d.GetUploadInfoByIndex(2); }, TBytes().head(215).u32(2), true},
        {"216", [](TDM& d) { d.GetUploadCount(); }, TBytes().head(216), true},
        {"217", [](TDM& d) { d.NotifySettingsChanged(); }, TBytes().head(217), false},
        {"218", [&](TDM& d) { d.AddShareFile("/srv/a.bin", hash, 123456789012); },
         TBytes().head(218).u64(123456789012).str("/srv/a.bin").str(hash), false},
        // Texts travel in the ANSI code page (GBK): 下 is CF C2, 载 is D4 D8.
        {"219", [](TDM& d) { d.RemoveShareFile("/srv/下载.txt"); },
         TBytes().head(219).str("/srv/\xCF\xC2\xD4\xD8.txt"), false},
        {"220", [](TDM& d) { d.GetRunningCount(); }, TBytes().head(220), true},
        {"221", [](TDM& d) { d.ImportTask("/t/x.sdd"); }, TBytes().head(221).str("/t/x.sdd"), true},
        {"222", [](TDM& d) { d.MoveTask(7, 3); }, TBytes().head(222).u32(7).u32(3), true},
        {"224", [](TDM& d) { d.GetFinishedTaskRecord(7); }, TBytes().head(224).u32(7), true},
        {"300", [](TDM& d) { d.SendWebCookie("sid=abc"); }, TBytes().head(300).str("sid=abc"), true},
        {"301", [](TDM& d) { d.ClearWebCookie(); }, TBytes().head(301), false},
        {"302", [](TDM& d) { d.StopService(); }, TBytes().head(302), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = SentBy([&] { c.call(*dm_); });
        EXPECT_EQ(sent.Body, c.expected);
        EXPECT_EQ((sent.Flag & 1) != 0, c.request);
        EXPECT_EQ(sent.UserID, kClientUserID);
    }
}

TEST_F(DataModuleTest, RepliesAreReadAsEachCommandSays) {
    // 7 bytes are one short of a count: a reply came, so no retry, but it is no usable value.
    service_.Script([](const Bytes& body, int) -> std::optional<Bytes> {
        switch (body[0] | body[1] << 8) {
            case 207:
                return Bytes{207, 0, 0, 0, 5, 0, 0};
            case 211:
                return Bytes{211, 0, 0, 0, 5, 0, 0};
            case 216:
                return IntReply(216, 3);
            case 220:
                return IntReply(999, 2);  // the code word is not checked
            case 221:
                return IntReply(221, 0);
            case 222:
                return IntReply(222, 4);
            case 205:
                return TBytes().head(205).str("FileName=/d/a.zip\r\nFileSize=1.00 KB");
            case 206:
                return TBytes().head(206).str("TaskID=7\r\nFileName=/d/\xCF\xC2\xD4\xD8.zip");
            case 224:
                return TBytes().head(224);  // bare head: an empty text
            case 213:
                return TBytes().head(213).u8(0).u8(1).u8(255);
            default:
                return std::nullopt;
        }
    });
    EXPECT_EQ(dm_->GetTaskCount(), -1);
    EXPECT_EQ(dm_->GetSourceCount(1), 0);
    EXPECT_EQ(dm_->GetUploadCount(), 3);
    EXPECT_EQ(dm_->GetRunningCount(), 2);
    EXPECT_EQ(dm_->ImportTask("/t/a.sdd"), 0);
    EXPECT_EQ(dm_->MoveTask(1, 2), 4);
    EXPECT_EQ(dm_->GetTaskInfo(1), "FileName=/d/a.zip\r\nFileSize=1.00 KB");
    EXPECT_EQ(dm_->GetTaskInfoByIndex(0), "TaskID=7\r\nFileName=/d/下载.zip");
    EXPECT_EQ(dm_->GetFinishedTaskRecord(1), "");
    EXPECT_EQ(dm_->GetBlockStates(1), (Bytes{0, 1, 255}));
    // One request each: every one of them was answered at the first attempt.
    EXPECT_EQ(service_.Received().size(), 10u);
}

TEST_F(DataModuleTest, SourceInfoGivesTheTextOnlyForACountOfOne) {
    struct TCase {
        Bytes reply;
        std::string text;
    };
    const std::vector<TCase> cases = {
        {TBytes().head(212).u32(1).str("FileName=a\r\nSpeed=1 KB/s"), "FileName=a\r\nSpeed=1 KB/s"},
        {TBytes().head(212).u32(2).str("FileName=a").str("FileName=b"), ""},
        {TBytes().head(212), ""},
        {TBytes().head(212).u32(1).u16(50).raw("short"), ""},  // string length past the end
    };
    for (const auto& c : cases) {
        service_.Script([reply = c.reply](const Bytes&, int) { return reply; });
        EXPECT_EQ(dm_->GetSourceInfo(3, 0), c.text);
    }
}

TEST_F(DataModuleTest, WithoutAReplyEachRequestTriesFourTimesThenFails) {
    service_.Script([](const Bytes&, int) { return std::nullopt; });
    struct TCase {
        const char* name;
        std::function<bool(TDM&)> failed;
    };
    const std::vector<TCase> cases = {
        {"207", [](TDM& d) { return d.GetTaskCount() == -1; }},
        {"221", [](TDM& d) { return d.ImportTask("/t/a.sdd") == -1; }},
        {"222", [](TDM& d) { return d.MoveTask(5, 0) == -1; }},
        {"205", [](TDM& d) { return d.GetTaskInfo(5).empty(); }},
        {"211", [](TDM& d) { return d.GetSourceCount(5) == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_.Clear();
        EXPECT_TRUE(c.failed(*dm_));
        // No answer came, so nothing says the stand-in has taken the last try yet: wait for it.
        service_.WaitFor(4, 30s);
        const auto received = service_.Received();
        ASSERT_EQ(received.size(), 4u);
        // The tries are one request: they carry its one sequence number, so the service can answer a
        // repeat from what it did for the first.
        for (size_t i = 1; i < received.size(); ++i) {
            EXPECT_EQ(received[i].Body, received[0].Body);
            EXPECT_EQ(received[i].Sequence, received[0].Sequence);
        }
    }
    // Two calls are two requests, each with a number of its own.
    service_.Clear();
    dm_->MoveTask(5, 1);
    dm_->MoveTask(5, 1);
    service_.WaitFor(8, 30s);
    const auto moves = service_.Received();
    ASSERT_EQ(moves.size(), 8u);
    EXPECT_EQ(moves[3].Sequence, moves[0].Sequence);
    EXPECT_NE(moves[4].Sequence, moves[0].Sequence);
    EXPECT_EQ(moves[7].Sequence, moves[4].Sequence);
    // The cookie is sent once: the service never answers it.
    service_.Clear();
    dm_->SendWebCookie("sid=1");
    // It is asked on the request thread: a job posted after it runs once its one try is over.
    std::promise<void> tried;
    ASSERT_TRUE(dm_->PostRequest([&tried] { tried.set_value(); }));
    ASSERT_EQ(tried.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(service_.Received().size(), 1u);
}

// A service that answers a request's first try late (a stall longer than one try's wait) still
// answers the request: the later tries wait for the same number. The move is carried out once.
TEST_F(DataModuleTest, ALateAnswerToTheFirstTryAnswersTheRequest) {
    service_.Script([](const Bytes&, int nth) -> std::optional<Bytes> {
        if (nth != 1) return std::nullopt;
        std::this_thread::sleep_for(400ms);
        return IntReply(222, 7);
    });
    EXPECT_EQ(dm_->MoveTask(5, 1), 7);
    // The answer came while a later try waited for it.
    EXPECT_TRUE(service_.WaitFor(2));
}

// An add whose line waits seconds for a loaded disk is answered late: the client's tries, all one
// request, go on long enough to hear the handle instead of reporting a failure for an added task.
TEST_F(DataModuleTest, AnAddAnsweredAfterSecondsStillGetsItsHandle) {
    service_.Script([](const Bytes&, int nth) -> std::optional<Bytes> {
        if (nth < 12) return std::nullopt;  // about 3 s of tries
        return IntReply(201, 42);
    });
    TDownTaskParam param;
    param.MainUrl = "http://127.0.0.1/slow-disk.bin";
    int32_t handle = 0;
    EXPECT_TRUE(dm_->AddDownTask(param, false, false, &handle));
    EXPECT_EQ(handle, 42);
    const auto received = service_.Received();
    ASSERT_EQ(received.size(), 12u);
    for (const auto& r : received)
        EXPECT_EQ(r.Sequence, received[0].Sequence);
}

// Several adds go together: the stand-in answers none before all three have come, so one sent only
// after the one before it was answered would never be. Each keeps its own number over its tries and
// gets its own answer: b's first two tries go unanswered, and only what is unanswered is sent again.
TEST_F(DataModuleTest, AddsSentTogetherEachKeepTheirNumberAndAnswer) {
    auto named = [](const Bytes& body, const std::string& name) {
        return std::search(body.begin(), body.end(), name.begin(), name.end()) != body.end();
    };
    service_.Script([&](const Bytes& body, int nth) -> std::optional<Bytes> {
        if (nth < 3 || (named(body, "b.bin") && nth < 6)) return std::nullopt;
        return IntReply(201, named(body, "a.bin") ? 1 : named(body, "b.bin") ? 2 : 3);
    });
    std::vector<TDownTaskParam> params;
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        TDownTaskParam param;
        param.MainUrl = std::string("http://127.0.0.1/") + name;
        ASSERT_TRUE(dm_->PrepareAddTask(param, false, false));
        params.push_back(param);
    }
    std::vector<int> tries;
    EXPECT_EQ(dm_->SendAddTasks(params, &tries), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(tries, (std::vector<int>{2, 3, 1}));
    const auto received = service_.Received();
    ASSERT_EQ(received.size(), 6u);
    std::map<std::string, std::set<uint32_t>> numbers;
    for (const auto& r : received)
        for (const char* name : {"a.bin", "b.bin", "c.bin"})
            if (named(r.Body, name)) numbers[name].insert(r.Sequence);
    ASSERT_EQ(numbers.size(), 3u);
    std::set<uint32_t> all;
    for (const auto& [name, sequences] : numbers) {
        EXPECT_EQ(sequences.size(), 1u) << name;
        all.insert(sequences.begin(), sequences.end());
    }
    EXPECT_EQ(all.size(), 3u);
}

TEST_F(DataModuleTest, LongTextsInRepliesAndCommands) {
    // An upload text longer than 1400 bytes arrives whole.
    const std::string longText = "FileName=" + std::string(3000, 'u');
    // A reply longer than the 8192-byte buffer is dropped, never cut or written past the buffer.
    const std::string tooLong(9000, 't');
    service_.Script([&](const Bytes& body, int) -> std::optional<Bytes> {
        if (body[0] == 215) return TBytes().head(215).str(longText);
        if (body[0] == 205) return TBytes().head(205).str(tooLong);
        if (body[0] == 201) return IntReply(201, 11);
        return std::nullopt;
    });
    EXPECT_EQ(dm_->GetUploadInfoByIndex(0), longText);
    service_.Clear();
    EXPECT_EQ(dm_->GetTaskInfo(1), "");
    service_.WaitFor(4, 30s);
    EXPECT_EQ(service_.Received().size(), 4u);

    // A command of several fragments goes out whole.
    TDownTaskParam param;
    param.MainUrl = "http://127.0.0.1/" + std::string(5000, 'p') + "/file.bin";
    param.FileName = "file.bin";  // an address this long is not cracked for a name
    service_.Clear();
    EXPECT_TRUE(dm_->AddDownTask(param, false, false));
    // The answer after the unanswered request above brings the announcement (200) again.
    ASSERT_TRUE(service_.WaitFor(2));
    ASSERT_EQ(service_.Received().size(), 2u);
    EXPECT_EQ(service_.Received()[1].Body[0], 200);
    const Bytes body = service_.Received()[0].Body;
    ASSERT_GT(body.size(), 57u + param.MainUrl.size());
    EXPECT_EQ(body[55] | body[56] << 8, static_cast<int>(param.MainUrl.size()));
    EXPECT_EQ(std::string(body.begin() + 57, body.begin() + 57 + static_cast<long>(param.MainUrl.size())),
              param.MainUrl);

    // Texts that cannot fit one message are not sent at all (never as a cut string).
    param = {};
    param.MainUrl = "http://127.0.0.1/" + std::string(12000, 'q') + "/file.bin";
    param.FileName = "file.bin";
    service_.Clear();
    EXPECT_FALSE(dm_->AddDownTask(param, false, false));
    dm_->RemoveShareFile(std::string(70000, 'r'));
    dm_->StopTask(1);  // a marker that does arrive
    ASSERT_TRUE(service_.WaitFor(1));
    const auto received = service_.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Body[0], 204);
}

// The fixed part of an add: 55 bytes, then four strings.
struct TAddCommand {
    int64_t FileSize = 0;
    Bytes SHA1Hash, ContentHash;
    uint8_t DownType = 0, ResType = 0, FinishExec = 0;
    std::string Url, Referer, Dest, Extra;
};

TAddCommand DecodeAdd(const Bytes& b) {
    TAddCommand a;
    if (b.size() < 55) return a;
    for (int i = 0; i < 8; ++i)
        a.FileSize |= static_cast<int64_t>(b[4 + i]) << (8 * i);
    a.SHA1Hash.assign(b.begin() + 12, b.begin() + 32);
    a.ContentHash.assign(b.begin() + 32, b.begin() + 52);
    a.DownType = b[52];
    a.ResType = b[53];
    a.FinishExec = b[54];
    size_t at = 55;
    auto str = [&] {
        if (at + 2 > b.size()) return std::string();
        const size_t n = b[at] | b[at + 1] << 8;
        at += 2;
        if (at + n > b.size()) return std::string();
        std::string s(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
        at += n;
        return s;
    };
    a.Url = str();
    a.Referer = str();
    a.Dest = str();
    a.Extra = str();
    EXPECT_EQ(at, b.size());
    return a;
}

TEST_F(DataModuleTest, AddTaskCompletesTheParametersBeforeSending) {
    service_.Script([](const Bytes&, int nth) { return IntReply(201, 100 + nth); });
    const std::string hashText = "0123456789ABCDEF0123456789ABCDEF01234567";
    struct TCase {
        const char* name;
        TDownTaskParam param;
        std::string dest;
    };
    TDownTaskParam link;
    link.MainUrl = MakeFileLink(hashText, "movie.mkv", 0, 1048576);
    link.FileName = "ignored.txt";
    TDownTaskParam update;
    update.MainUrl = "http://127.0.0.1/pkg/Setup.exe";
    update.DownType = 1;
    update.DownFinishExec = 1;
    update.DestFileName = "/elsewhere/x.exe";
    TDownTaskParam decoded;
    decoded.MainUrl = "  http://127.0.0.1/files/a%20b.zip  ";
    TDownTaskParam traversal;
    traversal.MainUrl = "http://127.0.0.1/x";
    traversal.FileName = "..\\../evil.txt";
    TDownTaskParam keepsFolder;
    keepsFolder.MainUrl = "http://127.0.0.1/y.iso";
    keepsFolder.DestFileName = "/data/isos/y.iso";
    keepsFolder.RefererUrl = "http://127.0.0.1/";
    keepsFolder.ExtraInfo = "cookie";
    keepsFolder.ResType = 2;
    keepsFolder.SHA1Hash[0] = 0x5A;
    const std::vector<TCase> cases = {
        {"link", link, dir_.path().string() + "/dl/movie.mkv"},
        {"update", update, dir_.path().string() + "/Update/Setup.exe"},
        {"decoded name", decoded, dir_.path().string() + "/dl/a b.zip"},
        {"last component", traversal, dir_.path().string() + "/dl/evil.txt"},
        {"given folder", keepsFolder, "/data/isos/y.iso"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TDownTaskParam param = c.param;
        int32_t handle = 0;
        service_.Clear();
        EXPECT_TRUE(dm_->AddDownTask(param, false, false, &handle));
        EXPECT_GT(handle, 100);
        ASSERT_EQ(service_.Received().size(), 1u);
        const TAddCommand sent = DecodeAdd(service_.Received()[0].Body);
        EXPECT_EQ(sent.Dest, c.dest);
        EXPECT_EQ(param.DestFileName, c.dest);
        EXPECT_EQ(sent.Url, c.param.MainUrl);
        EXPECT_EQ(sent.Referer, c.param.RefererUrl);
        EXPECT_EQ(sent.Extra, c.param.ExtraInfo);
        EXPECT_EQ(sent.DownType, c.param.DownType);
        EXPECT_EQ(sent.ResType, c.param.ResType);
        EXPECT_EQ(sent.FinishExec, c.param.DownFinishExec);
        EXPECT_EQ(sent.SHA1Hash, Bytes(c.param.SHA1Hash.begin(), c.param.SHA1Hash.end()));
        if (std::string(c.name) == "link") {
            EXPECT_EQ(sent.FileSize, 1048576);
            EXPECT_EQ(sent.ContentHash[0], 0x01);
            EXPECT_EQ(sent.ContentHash[19], 0x67);
        }
    }

    // Nothing to name the file after: nothing is sent.
    for (const char* name : {"", ".", ".."}) {
        TDownTaskParam none;
        none.MainUrl = "http://127.0.0.1/";
        none.FileName = name;
        service_.Clear();
        EXPECT_FALSE(dm_->AddDownTask(none, false, false));
    }
    // The user cancels the dialog: nothing is sent either.
    dm_->OnShowNewTaskDialog = [](TDownTaskParam&) { return false; };
    TDownTaskParam cancelled;
    cancelled.MainUrl = "http://127.0.0.1/c.bin";
    EXPECT_FALSE(dm_->AddDownTask(cancelled, true, false));
    dm_->StopTask(1);
    ASSERT_TRUE(service_.WaitFor(1));
    ASSERT_EQ(service_.Received().size(), 1u);
    EXPECT_EQ(service_.Received()[0].Body[0], 204);
}

TEST_F(DataModuleTest, BusyBoxOnlyWhenTheFirstAttemptWasAnswered) {
    std::vector<std::string> boxes;
    dm_->OnShowAlreadyDownloading = [&](const std::string& text) { boxes.push_back(text); };
    TDownTaskParam param;
    param.MainUrl = "http://127.0.0.1/busy.bin";

    service_.Script([](const Bytes&, int) { return IntReply(201, -1); });
    int32_t handle = 0;
    EXPECT_FALSE(dm_->AddDownTask(param, false, false, &handle));
    EXPECT_EQ(handle, -1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "文件【" + dir_.path().string() + "/dl/busy.bin】正在下载中");

    // The first reply is lost: the -1 to the retry may be our own first attempt's task.
    service_.Clear();
    service_.Script([](const Bytes&, int nth) -> std::optional<Bytes> {
        if (nth == 1) return std::nullopt;
        return IntReply(201, -1);
    });
    EXPECT_FALSE(dm_->AddDownTask(param, false, false));
    EXPECT_EQ(service_.Received().size(), 2u);
    EXPECT_EQ(boxes.size(), 1u);

    // A refusal (0) is not an addition.
    service_.Script([](const Bytes&, int) { return IntReply(201, 0); });
    EXPECT_FALSE(dm_->AddDownTask(param, false, false));
    EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(DataModuleTest, HistoryCheckAsksAndRemovesTheOldDownload) {
    ASSERT_NE(dm_->HistoryDB(), nullptr);
    const std::string url = "http://127.0.0.1/again.bin";
    const std::string oldFile = dir_.File("again.bin");
    std::ofstream(oldFile) << "old";
    ASSERT_TRUE(dm_->HistoryDB()->ExecSQL("Insert Into DownFileHis(FileName, SourceUrl) Values(?, ?)",
                                          {oldFile, url}));
    service_.Script([](const Bytes&, int) { return IntReply(201, 5); });
    std::vector<std::string> questions;
    bool answer = false;
    dm_->OnConfirmRedownload = [&](const std::string& q) {
        questions.push_back(q);
        return answer;
    };
    auto rows = [&] {
        auto t = dm_->HistoryDB()->OpenQuery("Select ID From DownFileHis Where SourceUrl = ?", {url});
        return t ? t->Count() : -1;
    };

    TDownTaskParam param;
    param.MainUrl = url;
    EXPECT_FALSE(dm_->AddDownTask(param, false, true));
    EXPECT_EQ(param.AddResult, 3);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], "任务已经存在，是否重新下载？");
    EXPECT_EQ(rows(), 1);
    EXPECT_TRUE(std::filesystem::exists(oldFile));
    EXPECT_TRUE(service_.Received().empty());

    answer = true;
    param = {};
    param.MainUrl = url;
    EXPECT_TRUE(dm_->AddDownTask(param, false, true));
    EXPECT_EQ(rows(), 0);
    EXPECT_FALSE(std::filesystem::exists(oldFile));
    EXPECT_EQ(service_.Received().size(), 1u);

    // An address without history goes straight out.
    param = {};
    param.MainUrl = "http://127.0.0.1/new.bin";
    EXPECT_TRUE(dm_->AddDownTask(param, false, true));
    EXPECT_EQ(questions.size(), 2u);
}

Bytes Notice(uint32_t code, uint32_t wParam, uint32_t lParam, std::string_view text) {
    return TBytes().head(223).u32(code).u32(wParam).u32(lParam).str(text);
}

TEST_F(DataModuleTest, NoticesReachTheWindowThreadAsEvents) {
    auto send = [&](const Bytes& body) {
        ASSERT_TRUE(service_.Transport().SendData(kLoopback, dm_->ClientPort(), body.data(),
                                                  static_cast<int32_t>(body.size())));
    };
    send(Notice(1030, 1, 0, "/d/\xCF\xC2\xD4\xD8.zip"));
    auto events = WaitEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, TDMEvent::TKind::TaskFinished);
    EXPECT_EQ(events[0].WParam, 1u);
    EXPECT_EQ(events[0].Text, "/d/下载.zip");

    send(Notice(1031, 2, 1180, "UpFileUrl=http://127.0.0.1/u.exe\r\nUpVerStr=1.1.80"));
    events = WaitEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, TDMEvent::TKind::NewVersion);
    EXPECT_EQ(events[0].LParam, 1180u);
    EXPECT_EQ(events[0].Text, "UpFileUrl=http://127.0.0.1/u.exe\r\nUpVerStr=1.1.80");

    send(Notice(1040, 0, 77, ""));
    events = WaitEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Message, WM_LOGIN_STATE);
    EXPECT_EQ(events[0].LParam, 77u);

    send(Notice(1041, 3, 1, ""));
    events = WaitEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, TDMEvent::TKind::WindowMessage);
    EXPECT_EQ(events[0].Message, WM_SESSION_STATE);
    EXPECT_EQ(events[0].WParam, 3u);
    EXPECT_EQ(events[0].LParam, 1u);
}

TEST_F(DataModuleTest, WhatIsNotANoticeFromTheServiceIsDropped) {
    const Bytes good = Notice(1041, 1, 1, "");
    struct TCase {
        const char* name;
        Bytes body;
        uint32_t ip;
        uint16_t port;
        bool accepted;
    };
    const uint16_t servicePort = service_.Port();
    const std::vector<TCase> cases = {
        {"notice", good, kLoopback, servicePort, true},
        {"three bytes", Bytes{223, 0, 0}, kLoopback, servicePort, false},
        {"another code", TBytes().head(224).u32(1041).u32(1).u32(1).u16(0), kLoopback, servicePort, false},
        {"another port", good, kLoopback, static_cast<uint16_t>(servicePort + 1), false},
        {"another address", good, htonl(0x7F000002), servicePort, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRecvData data;
        data.Body = c.body.data();
        data.BodyLength = static_cast<int32_t>(c.body.size());
        data.PeerIP = c.ip;
        data.PeerPort = c.port;
        EXPECT_EQ(dm_->AcceptNotice(data), c.accepted);
    }
    // 15 bytes or fewer, and unknown notice codes, post nothing.
    const Bytes fifteen(good.begin(), good.begin() + 15);
    dm_->HandleNotify(fifteen.data(), static_cast<int32_t>(fifteen.size()));
    const Bytes unknown = Notice(1099, 0, 0, "x");
    dm_->HandleNotify(unknown.data(), static_cast<int32_t>(unknown.size()));
    // Exactly 16 bytes: the head alone is enough for a window message.
    const Bytes sixteen(good.begin(), good.begin() + 16);
    dm_->HandleNotify(sixteen.data(), static_cast<int32_t>(sixteen.size()));
    const auto events = dm_->TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Message, WM_SESSION_STATE);
}

// A process of another user holding a UDP socket on 127.0.0.1; its port is known once it is bound.
class TOtherUserSocket {
public:
    explicit TOtherUserSocket(uid_t uid) {
        int ready[2], quit[2];
        if (::pipe(ready) != 0 || ::pipe(quit) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls here: the parent has threads.
            ::close(ready[0]);
            ::close(quit[1]);
            if (::syscall(SYS_setgid, static_cast<gid_t>(uid)) != 0 || ::syscall(SYS_setuid, uid) != 0)
                ::_exit(3);
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof a;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
                ::_exit(4);
            const uint16_t port = ntohs(a.sin_port);
            if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(5);
            char c;
            (void)!::read(quit[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(quit[0]);
        quit_ = quit[1];
        if (::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(ready[0]);
    }
    ~TOtherUserSocket() {
        if (quit_ >= 0) ::close(quit_);
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
    }
    uint16_t Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int quit_ = -1;
    uint16_t port_ = 0;
};

TEST_F(DataModuleTest, NoticesFromAnotherUsersSocketAreDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    TOtherUserSocket other(65534);
    ASSERT_NE(other.Port(), 0);
    const Bytes body = Notice(1041, 1, 1, "");
    TRecvData data;
    data.Body = body.data();
    data.BodyLength = static_cast<int32_t>(body.size());
    data.PeerIP = kLoopback;
    auto pointAt = [&](uint16_t port) {
        dm_->SystemParam().DefaultPort = port;
        dm_->SystemParam().Save();
        dm_->RegisterClient(0);
        data.PeerPort = port;
    };
    // The service's port held by another user: whoever sends from it is not our service.
    pointAt(other.Port());
    EXPECT_FALSE(dm_->AcceptNotice(data));
    pointAt(service_.Port());
    EXPECT_TRUE(dm_->AcceptNotice(data));
}

TEST_F(DataModuleTest, DestructionStopsAllTasks) {
    service_.Clear();
    dm_.reset();
    ASSERT_TRUE(service_.WaitFor(1));
    EXPECT_EQ(service_.Received().back().Body, Bytes(TBytes().head(209)));
}

TEST_F(DataModuleTest, IconIndexCacheSkipsProgramsAndIgnoresCase) {
    int asked = 0;
    dm_->IconIndexSource = [&](const std::string& name) {
        ++asked;
        return name.ends_with("none") ? -1 : 40 + asked;
    };
    EXPECT_EQ(dm_->GetFileIconIndex("a.txt"), 41);
    EXPECT_EQ(dm_->GetFileIconIndex("/x/B.TXT"), 41);  // from the cache
    EXPECT_EQ(dm_->GetFileIconIndex("p.exe"), 42);
    EXPECT_EQ(dm_->GetFileIconIndex("q.EXE"), 43);  // programs are asked every time
    EXPECT_EQ(dm_->FindCachedIconIndex(".exe"), -1);
    EXPECT_EQ(dm_->GetFileIconIndex("z.none"), -1);
    EXPECT_EQ(dm_->GetFileIconIndex("z.none"), -1);  // -1 is never cached
    EXPECT_EQ(asked, 5);
    dm_->ClearIconIndexCache();
    EXPECT_EQ(dm_->GetFileIconIndex("a.txt"), 46);
}

TEST(DataModuleStart, APortThatCannotBeBoundLeavesTheClientRunningWithFailingRequests) {
    test::TempFolder dir;
    {
        TSystemParam settings(dir.File("Syscfg.ini"), TSettingsOwner::Client);
        settings.UIDefaultPort = 65535;
    }
    // Hold 127.0.0.1:65535 (if someone else holds it, it is just as busy).
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = kLoopback;
    address.sin_port = htons(65535);
    ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address);

    TDMConfig config;
    config.DataDir = dir.path().string();
    config.StartNetWatcher = false;
    TDM dm(config);
    EXPECT_FALSE(dm.BindError().empty());
    EXPECT_EQ(dm.ClientPort(), 0);
    EXPECT_EQ(dm.GetTaskCount(), -1);
    EXPECT_EQ(dm.SystemParam().UIDefaultPort.load(), 65535);
    ::close(holder);
}

TEST(DataModuleStart, NetworkWatcherPostsEveryChange) {
    test::TempFolder dir;
    std::atomic<bool> online{true};
    TDMConfig config;
    config.DataDir = dir.path().string();
    config.OnlineCheck = [&] { return online.load(); };
    TDM dm(config);
    std::vector<TDMEvent> events;
    auto collect = [&] {
        for (auto& e : dm.TakeEvents())
            events.push_back(e);
        return events;
    };
    ASSERT_TRUE(test::PollUntil([&] { return collect().size() == 1; }, 5s));
    EXPECT_EQ(events[0].Message, WM_NET_STATE_CHANGED);
    EXPECT_TRUE(dm.NetworkOnline());
    online = false;
    ASSERT_TRUE(test::PollUntil([&] { return collect().size() == 2; }, 5s));
    EXPECT_EQ(events[1].Message, WM_NET_STATE_CHANGED);
    EXPECT_FALSE(dm.NetworkOnline());
}

}  // namespace
}  // namespace sorrel
