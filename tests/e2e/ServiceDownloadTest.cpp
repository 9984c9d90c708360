// The real SorrelSrv program, started as a process with its own data folder, driven only through the
// client's command module over real UDP on loopback; a real nginx serves the file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/channel/DataModulefrm.h"
#include "common/DBManagerUnit.h"
#include "common/SHA1.h"
#include "common/TaskIndexFile.h"
#include "platform/IniFile.h"
#include "platform/UniqueFd.h"
#include "support/BrowserStore.h"
#include "support/Deadline.h"
#include "support/FileDigest.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ServiceProcess;
using test::TempFolder;

TEST(ServiceEndToEnd, AnAddedDownloadArrivesVerifiedAndTheClientHearsOfIt) {
    TempFolder root;
    test::WriteServiceSettings(root.path());
    test::NginxServer nginx;
    // 5 MiB plus 321 bytes is 5,243,201, which is not a multiple of 1024, so the size check below
    // also covers a final partial piece.
    constexpr uint64_t kSize = 5 * 1024 * 1024 + 321;
    test::WritePatternFile(nginx.www() / "film.bin", kSize);

    // StartConnected launches the service on this folder and connects a client to it; a null Dm
    // means the connection failed, and the service log is printed to show why.
    auto started = test::StartConnected(root.path());
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    ServiceProcess& service = *started.Service;
    auto& dm = started.Dm;
    // An empty BindError means the client's own UDP socket was bound; without it no answer from
    // the service could arrive.
    ASSERT_TRUE(dm->BindError().empty()) << dm->BindError();
    // A fresh data folder starts with an empty task list.
    EXPECT_EQ(dm->GetTaskCount(), 0);

    TDownTaskParam param;
    param.MainUrl = nginx.Url("/files/film.bin");
    int32_t handle = 0;
    // A handle above zero means the service listed a new task; -1, seen in other tests, means the
    // address was already listed.
    ASSERT_TRUE(dm->AddDownTask(param, false, false, &handle)) << service.LogText();
    ASSERT_GT(handle, 0);

    // The finish notice names the destination; the task then leaves the list.
    const std::string destination = (root.path() / "down/film.bin").string();
    // Finish events are gathered across polls because TakeEvents drains the queue each time;
    // events of any other kind are dropped here.
    std::vector<TDMEvent> finished;
    ASSERT_TRUE(test::PollUntil(
        [&] {
            for (TDMEvent& e : dm->TakeEvents())
                if (e.Kind == TDMEvent::TKind::TaskFinished) finished.push_back(e);
            return !finished.empty();
        },
        60s))
        << dm->GetTaskInfo(static_cast<uint32_t>(handle)) << "\n"
        << service.LogText();
    // The event's Text carries the full destination path under the folder's down directory.
    EXPECT_EQ(finished.front().Text, destination);
    // WParam must be 0 on a successful finish.
    EXPECT_EQ(finished.front().WParam, 0u);
    ASSERT_TRUE(fs::exists(destination));
    EXPECT_EQ(fs::file_size(destination), kSize);
    EXPECT_EQ(test::Sha1OfFile(destination), test::Sha1OfFile(nginx.www() / "film.bin"));
    // After the finish no _tmp_ data file is left beside the finished file.
    EXPECT_FALSE(fs::exists(root.path() / "down/_tmp_film.bin"));
    // Polled because the task can still be listed for a moment after its finish event has been
    // read.
    EXPECT_TRUE(test::PollUntil([&] { return dm->GetTaskCount() == 0; }, 10s));

    // One history row for the finished file, written by the service.
    TDBManager history(service.DataDir() + "/Data/HisData.db");
    // FindDownHistoryId gives a negative id when no row names the destination.
    EXPECT_GE(history.FindDownHistoryId(destination), 0);

    // The client's stop command ends the process cleanly and takes the pid file with it.
    dm->StopService();
    int status = 0;
    // StopService only sends the command, so the test waits up to 10 s for the process to exit and
    // reads its status.
    ASSERT_TRUE(service.WaitExit(10s, status)) << service.LogText();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A clean exit removes the pid file; a killed process would leave it behind.
    EXPECT_FALSE(fs::exists(service.PidFile()));
}

// Polls until at least count finish events have arrived or limit passes; PollUntil's result is
// ignored, so callers compare the returned size. One drained batch can push the size past count,
// and callers then see the extra finishes as a mismatch.
std::vector<TDMEvent> awaitFinished(TDM& dm, size_t count, std::chrono::milliseconds limit) {
    std::vector<TDMEvent> finished;
    test::PollUntil(
        [&] {
            for (TDMEvent& e : dm.TakeEvents())
                if (e.Kind == TDMEvent::TKind::TaskFinished) finished.push_back(e);
            return finished.size() >= count;
        },
        limit);
    return finished;
}

TEST(ServiceEndToEnd, HttpHttpsAndFtpSourcesOnTwoServersOfEachKindArriveWhole) {
    TempFolder root;
    test::WriteServiceSettings(root.path());
    test::TestCa ca(root.path() / "ca");
    TIniFile((root.path() / "data/Syscfg.ini").string())
        .WriteString("Service", "TlsCaFile", ca.caCert.string());
    // Given the CA, nginx also serves TLS, which is what gives TlsUrl its meaning.
    test::NginxServer nginx(&ca);
    test::LighttpdServer lighttpd;
    auto ftp = test::StartFtpServer("vsftpd");
    // Without vsftpd the test stops here, and FtpServerUnavailable explains why.
    ASSERT_TRUE(ftp) << test::FtpServerUnavailable("vsftpd");

    struct Source {
        std::string name;
        std::string url;
        fs::path file;
    };
    // There are four sources: plain and TLS HTTP on nginx, HTTP on lighttpd, and FTP on vsftpd.
    // Each name is also the destination file name under down.
    const std::vector<Source> sources = {
        {"plain.bin", nginx.Url("/files/plain.bin"), nginx.www() / "plain.bin"},
        {"secure.bin", nginx.TlsUrl("/files/secure.bin"), nginx.www() / "secure.bin"},
        {"second.bin", lighttpd.Url("/files/second.bin"), lighttpd.www() / "second.bin"},
        {"ftp.bin", "ftp://127.0.0.1:" + std::to_string(ftp->port()) + ftp->Path("ftp.bin"),
         ftp->root() / "ftp.bin"},
    };
    // The size grows by 4099 before each write, so the files are 2,101,268, 2,105,367, 2,109,466
    // and 2,113,565 bytes, none of them equal.
    uint64_t size = 2 * 1024 * 1024 + 17;
    for (const Source& s : sources)
        test::WritePatternFile(s.file, size += 4099);

    auto started = test::StartConnected(root.path());
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    ServiceProcess& service = *started.Service;
    auto& dm = started.Dm;
    for (const Source& s : sources) {
        TDownTaskParam param;
        param.MainUrl = s.url;
        int32_t handle = 0;
        // The result is not checked, because a retried add reports failure for a task that was in
        // fact listed; the handle tells which case happened.
        dm->AddDownTask(param, false, false, &handle);
        // An add that saves every running task's index can outlast the client's first 250 ms wait; the
        // client's next attempt then meets its own task and hears -1.
        EXPECT_TRUE(handle > 0 || handle == -1) << s.url << " " << handle;
    }
    // All four downloads share one 90 s limit.
    const std::vector<TDMEvent> finished = awaitFinished(*dm, sources.size(), 90s);
    EXPECT_EQ(finished.size(), sources.size()) << dm->GetTaskInfoByIndex(0) << "\n" << service.LogText();
    for (const Source& s : sources) {
        const fs::path destination = root.path() / "down" / s.name;
        // ASSERT stops at the first missing file, so a hash is never taken of a file that does not
        // exist.
        ASSERT_TRUE(fs::exists(destination)) << s.url;
        EXPECT_EQ(test::Sha1OfFile(destination), test::Sha1OfFile(s.file)) << s.url;
    }
}

// A download behind the browser's login: the service reads the profile the settings name and its first
// request carries the cookie the browser holds for the address's host, and no other.
TEST(ServiceEndToEnd, ADownloadThatNeedsTheBrowsersCookieGetsItFromTheProfileAndArrivesWhole) {
    TempFolder root;
    test::WriteServiceSettings(root.path());
    // The profile folder lives inside the temporary root and is filled before the service starts.
    const fs::path profile = root / "profile";
    test::BrowserStore store(profile);
    store.Add("127.0.0.1", "/", "pass", "yes");
    // The FirefoxProfile setting points the service at that profile.
    TIniFile((root.path() / "data/Syscfg.ini").string())
        .WriteString("Service", "FirefoxProfile", profile.string());
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "member.bin", 3 * 1024 * 1024 + 5);
    test::WritePatternFile(nginx.www() / "other.bin", 4096);

    auto started = test::StartConnected(root.path());
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    ServiceProcess& service = *started.Service;
    auto& dm = started.Dm;
    TDownTaskParam param;
    param.MainUrl = nginx.Url("/needcookie/member.bin");
    int32_t handle = 0;
    dm->AddDownTask(param, false, false, &handle);
    EXPECT_TRUE(handle > 0 || handle == -1) << handle;
    // The browser holds nothing for "localhost": the same server refuses that download.
    TDownTaskParam stranger;
    // Same server and port as above, but the host is written as localhost, for which the profile
    // holds no cookie.
    stranger.MainUrl = "http://localhost:" + std::to_string(nginx.port()) + "/needcookie/other.bin";
    // The handle is reused and not checked; the test judges this task only by its fail reason.
    dm->AddDownTask(stranger, false, false, &handle);

    // Only one finish is expected, because the localhost task must fail.
    const std::vector<TDMEvent> finished = awaitFinished(*dm, 1, 60s);
    ASSERT_EQ(finished.size(), 1u) << dm->GetTaskInfoByIndex(0) << "\n" << service.LogText();
    const fs::path destination = root.path() / "down/member.bin";
    EXPECT_EQ(test::Sha1OfFile(destination), test::Sha1OfFile(nginx.www() / "member.bin"));
    std::string text;
    EXPECT_TRUE(test::PollUntil(
        [&] {
            // Once member.bin has finished and left the list, index 0 is the stranger's task.
            text = dm->GetTaskInfoByIndex(0);
            // The 403 is searched for inside the reason text, since the reason may say more than
            // the code.
            return test::TaskTextValue(text, "FailReason").find("403") != std::string::npos;
        },
        30s))
        << text;
    // The refused download leaves no destination file.
    EXPECT_FALSE(fs::exists(root.path() / "down/other.bin"));
}

TEST(ServiceEndToEnd, AStoppedTaskComesBackAfterARestartAndRemovingItTakesItsFiles) {
    TempFolder root;
    test::WriteServiceSettings(root.path());
    test::NginxServer nginx;
    test::WritePatternFile(nginx.www() / "long.bin", 64ull * 1024 * 1024);
    // The /slow/ address keeps the download running long enough for it to be stopped part way.
    const std::string url = nginx.Url("/slow/long.bin");

    {
        // The inner scope destroys this service and client before the second start on the same
        // folder.
        auto started = test::StartConnected(root.path());
        ASSERT_TRUE(started.Dm) << started.Service->LogText();
        ServiceProcess& service = *started.Service;
        auto& dm = started.Dm;
        TDownTaskParam param;
        param.MainUrl = url;
        int32_t handle = 0;
        ASSERT_TRUE(dm->AddDownTask(param, false, false, &handle));
        ASSERT_GT(handle, 0);
        const auto h = static_cast<uint32_t>(handle);
        // DownStatus reads "下载" while the task is downloading; the test waits for that before
        // adding the address again.
        ASSERT_TRUE(test::PollUntil(
            [&] { return test::TaskTextValue(dm->GetTaskInfo(h), "DownStatus") == "下载"; }, 20s))
            << dm->GetTaskInfo(h);
        // The same address again is the same task.
        TDownTaskParam again;
        again.MainUrl = url;
        int32_t second = 0;
        dm->AddDownTask(again, false, false, &second);
        // Adding an address that is already listed gives -1, and the count stays at one.
        EXPECT_EQ(second, -1);
        EXPECT_EQ(dm->GetTaskCount(), 1);

        // The stop is asynchronous, so the status is polled until it reads "停止".
        dm->StopTask(h);
        ASSERT_TRUE(test::PollUntil(
            [&] { return test::TaskTextValue(dm->GetTaskInfo(h), "DownStatus") == "停止"; }, 10s))
            << dm->GetTaskInfo(h);
        dm->StopService();
        int status = 0;
        ASSERT_TRUE(service.WaitExit(10s, status)) << service.LogText();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    auto started = test::StartConnected(root.path());
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    ServiceProcess& service = *started.Service;
    auto& dm = started.Dm;
    // Polled because the service may answer before it has read back its saved task list.
    ASSERT_TRUE(test::PollUntil([&] { return dm->GetTaskCount() == 1; }, 10s)) << service.LogText();
    const std::string text = dm->GetTaskInfoByIndex(0);
    EXPECT_EQ(test::TaskTextValue(text, "MainUrl"), url) << text;
    // A task stopped before the restart comes back stopped, not started.
    EXPECT_EQ(test::TaskTextValue(text, "DownStatus"), "停止") << text;
    const auto handle = static_cast<uint32_t>(std::stoul(test::TaskTextValue(text, "TaskID")));
    // TempFileName names the partly written data file, and a delete with true must remove it.
    const std::string dataFile = test::TaskTextValue(text, "TempFileName");
    EXPECT_TRUE(fs::exists(dataFile)) << text;

    dm->StartTask(handle);
    EXPECT_TRUE(test::PollUntil(
        [&] { return test::TaskTextValue(dm->GetTaskInfo(handle), "DownStatus") == "下载"; }, 20s))
        << dm->GetTaskInfo(handle);
    dm->DeleteTask(handle, true);
    EXPECT_TRUE(test::PollUntil([&] { return dm->GetTaskCount() == 0; }, 10s));
    EXPECT_TRUE(test::PollUntil([&] { return !fs::exists(dataFile); }, 10s));
    // Asking about a handle that is no longer listed gives empty text.
    EXPECT_EQ(dm->GetTaskInfo(handle), "");
}

TEST(ServiceEndToEnd, AServiceKilledMidDownloadContinuesTheTaskAfterARestartAndFinishesItWhole) {
    TempFolder root;
    test::WriteServiceSettings(root.path());
    test::NginxServer nginx;
    constexpr uint64_t kSize = 48ull * 1024 * 1024 + 5;
    test::WritePatternFile(nginx.www() / "crash.bin", kSize);
    const std::string url = nginx.Url("/slow/crash.bin");
    {
        auto started = test::StartConnected(root.path());
        ASSERT_TRUE(started.Dm) << started.Service->LogText();
        ServiceProcess& service = *started.Service;
        auto& dm = started.Dm;
        TDownTaskParam param;
        param.MainUrl = url;
        int32_t handle = 0;
        dm->AddDownTask(param, false, false, &handle);
        ASSERT_GT(handle, 0);
        // Killed without warning somewhere in the middle.
        ASSERT_TRUE(test::PollUntil(
            [&] {
                const std::string progress =
                    test::TaskTextValue(dm->GetTaskInfo(static_cast<uint32_t>(handle)), "Progress");
                // Progress is a percentage and stays empty until it is known; waiting for 30 or
                // more makes sure the kill lands mid-download.
                return !progress.empty() && std::stod(progress) >= 30.0;
            },
            60s))
            << dm->GetTaskInfo(static_cast<uint32_t>(handle));
        // SIGKILL gives the service no chance to save; what survives is only what was already on
        // disk.
        service.Signal(SIGKILL);
        int status = 0;
        // The exit status is read but not checked, since a kill is expected.
        ASSERT_TRUE(service.WaitExit(10s, status));
    }
    auto started = test::StartConnected(root.path());
    ASSERT_TRUE(started.Dm) << started.Service->LogText();
    ServiceProcess& service = *started.Service;
    auto& dm = started.Dm;
    ASSERT_TRUE(test::PollUntil([&] { return dm->GetTaskCount() == 1; }, 10s)) << service.LogText();
    const std::string text = dm->GetTaskInfoByIndex(0);
    EXPECT_EQ(test::TaskTextValue(text, "MainUrl"), url) << text;
    // After a restart the task is stopped, so StartTask is needed for it to resume.
    dm->StartTask(static_cast<uint32_t>(std::stoul(test::TaskTextValue(text, "TaskID"))));
    const std::vector<TDMEvent> finished = awaitFinished(*dm, 1, 90s);
    ASSERT_EQ(finished.size(), 1u) << dm->GetTaskInfoByIndex(0) << "\n" << service.LogText();
    const fs::path destination = root.path() / "down/crash.bin";
    EXPECT_EQ(fs::file_size(destination), kSize);
    EXPECT_EQ(test::Sha1OfFile(destination), test::Sha1OfFile(nginx.www() / "crash.bin"));
}

// The data file changed while the service was stopped cleanly (bytes written over in place, or the file
// replaced by another of the same size and time): the next start checks its data before trusting it,
// the changed parts are fetched again, and the finished file is the server's. A stop records the data
// file as its own last write left it, so an unchanged file is trusted as it is.
TEST(ServiceEndToEnd, DataChangedWhileTheServiceWasStoppedIsFetchedAgainAndTheFileFinishesWhole) {
    // nginx and its file are shared by both rounds, while each round gets its own temporary root.
    test::NginxServer nginx;
    constexpr uint64_t kSize = 24ull * 1024 * 1024 + 3;
    test::WritePatternFile(nginx.www() / "away.bin", kSize);
    const std::string url = nginx.Url("/slow/away.bin");
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced by a file of the same size" : "bytes changed in place");
        TempFolder root;
        test::WriteServiceSettings(root.path());
        // The data file is _tmp_away.bin, and the task index sits beside it as away.bin.sdd.
        const fs::path data = root.path() / "down/_tmp_away.bin";
        const fs::path index = root.path() / "down/away.bin.sdd";
        {
            auto started = test::StartConnected(root.path());
            ASSERT_TRUE(started.Dm) << started.Service->LogText();
            auto& dm = started.Dm;
            TDownTaskParam param;
            param.MainUrl = url;
            int32_t handle = 0;
            ASSERT_TRUE(dm->AddDownTask(param, false, false, &handle));
            ASSERT_GT(handle, 0);
            ASSERT_TRUE(test::PollUntil(
                [&] {
                    const std::string progress =
                        test::TaskTextValue(dm->GetTaskInfo(uint32_t(handle)), "Progress");
                    return !progress.empty() && std::stod(progress) >= 20.0;
                },
                60s))
                << dm->GetTaskInfo(uint32_t(handle));
            dm->StopService();
            int status = 0;
            // The clean stop must save the index after the last write, and the checks below depend
            // on that.
            ASSERT_TRUE(started.Service->WaitExit(20s, status)) << started.Service->LogText();
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        std::ifstream indexFile(index, std::ios::binary);
        const std::vector<uint8_t> indexBytes((std::istreambuf_iterator<char>(indexFile)), {});
        TTaskIndex saved;
        TFileLayout layout;
        // The saved index is read straight off disk to find which blocks the service believes it
        // holds.
        ASSERT_TRUE(DecodeTaskIndex(indexBytes.data(), int64_t(indexBytes.size()), saved, layout));
        struct stat st {};
        ASSERT_EQ(::stat(data.c_str(), &st), 0);
        // The stop's save came after the last write: an unchanged file would be trusted as it is.
        ASSERT_TRUE(saved.Header.DataFileRecorded);
        // The recorded identity is device, inode, size and modification time in nanoseconds; for
        // example, tv_sec 100 with tv_nsec 5 gives 100000000005.
        EXPECT_EQ(saved.Header.DataFile,
                  (TDataFileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
                                     int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec}));
        // Changed: the first block (in a segment checked before the stop) and a block of a segment
        // still partly fetched, when there is one.
        const auto blockIn = [&](int32_t b) { return (saved.BlockBitmap[size_t(b / 8)] >> (b % 8)) & 1; };
        std::vector<int64_t> changed{0};
        // The scan stops once a second offset is chosen: the first present block of the first
        // segment that is only partly fetched. If no segment is partly fetched, only block 0 is
        // changed.
        for (int32_t seg = 0; seg < layout.Segments && changed.size() < 2; ++seg) {
            const int32_t first = layout.SegmentFirstBlock(seg);
            int32_t in = 0;
            for (int32_t b = first; b < first + layout.SegmentBlockCount(seg); ++b)
                in += blockIn(b);
            // A segment counts as partly fetched when some, but not all, of its blocks are
            // present.
            if (in > 0 && in < layout.SegmentBlockCount(seg))
                for (int32_t b = first; b < first + layout.SegmentBlockCount(seg); ++b)
                    if (blockIn(b)) {
                        changed.push_back(layout.BlockOffset(b));
                        break;
                    }
        }
        // Block 0 must be present, so that writing at offset 0 damages data the index claims is
        // good.
        ASSERT_TRUE(blockIn(0));
        const std::string garbage(1024, '\xee');
        // In the replace round a copy is edited, so the original file stays untouched until the
        // rename.
        const fs::path target = replace ? root.path() / "down/replacement" : data;
        if (replace) fs::copy_file(data, target);
        {
            // O_WRONLY without O_TRUNC keeps the file's size, so only the written bytes change.
            TUniqueFd fd(::open(target.c_str(), O_WRONLY));
            ASSERT_GE(fd.Get(), 0);
            for (int64_t at : changed)
                ASSERT_EQ(::pwrite(fd.Get(), garbage.data(), garbage.size(), at), ssize_t(garbage.size()));
        }
        if (replace) {
            // The same size and modification time: only the file's identity tells it from the one left.
            const timespec times[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
            fs::rename(target, data);
        }

        auto started = test::StartConnected(root.path());
        ASSERT_TRUE(started.Dm) << started.Service->LogText();
        auto& dm = started.Dm;
        ASSERT_TRUE(test::PollUntil([&] { return dm->GetTaskCount() == 1; }, 10s))
            << started.Service->LogText();
        const std::string text = dm->GetTaskInfoByIndex(0);
        dm->StartTask(uint32_t(std::stoul(test::TaskTextValue(text, "TaskID"))));
        // 120 s allows for fetching the changed parts again through the slow location.
        const std::vector<TDMEvent> finished = awaitFinished(*dm, 1, 120s);
        ASSERT_EQ(finished.size(), 1u) << dm->GetTaskInfoByIndex(0) << "\n" << started.Service->LogText();
        const fs::path destination = root.path() / "down/away.bin";
        // A matching hash shows the damaged bytes were fetched again rather than trusted.
        EXPECT_EQ(test::Sha1OfFile(destination), test::Sha1OfFile(nginx.www() / "away.bin"));
    }
}

TEST(ServiceEndToEnd, StopSignalsEndTheServiceCleanlyAndOneCopyRunsPerPidFile) {
    // Each round uses a new folder, so SIGTERM and SIGINT are each checked from a fresh start.
    for (int sig : {SIGTERM, SIGINT}) {
        TempFolder root;
        test::WriteServiceSettings(root.path());
        ServiceProcess service(root.path());
        ASSERT_TRUE(service.WaitRunning()) << service.LogText();

        // A second copy on the same folder and the same pid file must exit with 1 and say "already
        // running".
        ServiceProcess second(root.path());
        int status = 0;
        ASSERT_TRUE(second.WaitExit(10s, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
        EXPECT_NE(second.LogText().find("already running"), std::string::npos) << second.LogText();
        // Another pid file does not make room for a second service on the same data folder.
        ServiceProcess third(root.path(), {"--pid-file", (root.path() / "other.pid").string()});
        ASSERT_TRUE(third.WaitExit(10s, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
        EXPECT_NE(third.LogText().find("in use by another service"), std::string::npos) << third.LogText();

        // The signal is sent only after both refused copies have exited, so only the first service
        // is still running.
        service.Signal(sig);
        ASSERT_TRUE(service.WaitExit(10s, status)) << service.LogText();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sig << " " << status;
        EXPECT_FALSE(fs::exists(service.PidFile()));
        // The port it bound was saved for the client.
        EXPECT_NE(TIniFile(service.DataDir() + "/Syscfg.ini").ReadInteger("NormalSet", "DefaultPort", 0), 0);
    }
}

TEST(ServiceEndToEnd, ArgumentsThatAreNotItsSwitchesGetTheUsage) {
    // The first argument is not a switch and the second is an unknown switch; both must print the
    // usage and exit with 2.
    for (const std::string& arg : {std::string("sorrel://abc"), std::string("--bogus")}) {
        TempFolder root;
        test::WriteServiceSettings(root.path());
        ServiceProcess service(root.path(), {arg});
        int status = 0;
        ASSERT_TRUE(service.WaitExit(10s, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_NE(service.LogText().find("Usage: SorrelSrv"), std::string::npos) << service.LogText();
    }
}

}  // namespace
}  // namespace sorrel
