// Why a task does not go on, as the real SorrelSrv tells the client in the task's information: each
// source below fails against a real peer on loopback (nginx, a closed port, TLS with a certificate the
// service does not trust, vsftpd and proftpd), and the FailReason line names the server's answer or the
// connection's failure, never a password of the address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "client/channel/DataModulefrm.h"
#include "support/Deadline.h"
#include "support/ServiceStart.h"
#include "support/TestEnv.h"
#include "support/TestServers.h"

namespace sorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ServiceProcess;
using test::TaskTextValue;
using test::TempFolder;

struct FailCase {
    std::string name;
    std::string url;
    std::vector<std::string> reasonHas;  // each must be in the reason
    bool fails;                          // the task ends failed (FTP answers without a size are tried again)
};

// The handle of the listed task with this address; 0 when none is listed.
uint32_t handleOf(TDM& dm, const std::string& url) {
    const int32_t count = dm.GetTaskCount();
    for (int32_t i = 0; i < count; ++i) {
        const std::string text = dm.GetTaskInfoByIndex(i);
        if (TaskTextValue(text, "MainUrl") == url)
            return static_cast<uint32_t>(std::strtoul(TaskTextValue(text, "TaskID").c_str(), nullptr, 10));
    }
    return 0;
}

TEST(ServiceFailReason, EachFailedSourceNamesItsReasonInTheTaskInformation) {
    TempFolder root;
    test::WriteServiceSettings(root.path());
    test::TestCa ca(root.path() / "ca");  // not given to the service: its certificate is not trusted
    test::NginxServer nginx(&ca);
    fs::create_directories(nginx.www() / "private");
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/file.bin";

    std::vector<FailCase> cases = {
        {"missing", nginx.Url("/files/missing.bin"), {"HTTP 404 Not Found"}, true},
        // A folder without an index: nginx redirects to it with a slash and refuses the listing.
        {"forbidden", nginx.Url("/files/private"), {"HTTP 403 Forbidden"}, true},
        {"refused", closed, {"connection refused"}, true},
        {"untrusted", nginx.TlsUrl("/files/missing.bin"), {"TLS", "certificate"}, true},
    };
    std::vector<std::unique_ptr<test::FtpServer>> ftpServers;
    for (const char* server : {"vsftpd", "proftpd"}) {
        if (!test::FtpServerUnavailable(server).empty()) continue;  // proftpd needs its unpacked copy
        ftpServers.push_back(test::StartFtpServer(server));
        const test::FtpServer& ftp = *ftpServers.back();
        const std::string host = "127.0.0.1:" + std::to_string(ftp.port());
        cases.push_back({std::string(server) + " missing",
                         "ftp://" + host + ftp.Path("missing.bin"),
                         {"the FTP server refused", "550"},
                         false});
        // A login in the address: the server's refusal is the reason, the password never is.
        cases.push_back({std::string(server) + " login",
                         "ftp://walter:s3cretPass@" + host + "/file.bin",
                         {"the FTP server refused"},
                         false});
    }

    ServiceProcess service(root.path());
    ASSERT_TRUE(service.WaitRunning()) << service.LogText();
    auto dm = test::ConnectClient(service);
    for (const FailCase& c : cases) {
        TDownTaskParam param;
        param.MainUrl = c.url;
        int32_t handle = 0;
        dm->AddDownTask(param, false, false, &handle);
        // A slow first answer makes the client's next try meet its own task (-1); the list tells.
        EXPECT_TRUE(handle > 0 || handle == -1) << c.name << " " << handle;
    }
    std::vector<uint32_t> handles;
    for (const FailCase& c : cases) {
        handles.push_back(handleOf(*dm, c.url));
        ASSERT_NE(handles.back(), 0u) << c.name << "\n" << service.LogText();
    }

    for (size_t i = 0; i < cases.size(); ++i) {
        const FailCase& c = cases[i];
        std::string text;
        const bool told = test::PollUntil(
            [&] {
                text = dm->GetTaskInfo(handles[i]);
                const bool done = !TaskTextValue(text, "FailReason").empty() &&
                                  (!c.fails || TaskTextValue(text, "DownStatus") == "失败");
                if (!done) std::this_thread::sleep_for(200ms);
                return done;
            },
            60s);
        ASSERT_TRUE(told) << c.name << "\n" << text << "\n" << service.LogText();
        const std::string reason = TaskTextValue(text, "FailReason");
        RecordProperty(c.name, reason);
        for (const std::string& part : c.reasonHas)
            EXPECT_NE(reason.find(part), std::string::npos) << c.name << ": " << reason;
        EXPECT_EQ(reason.find("s3cretPass"), std::string::npos) << c.name << ": " << reason;
        // The state column keeps its own word; the reason is a line of its own.
        if (c.fails) {
            EXPECT_EQ(TaskTextValue(text, "DownStatus"), "失败") << c.name;
        }
    }

    // Started again once the file is there, the task no longer tells the old reason.
    test::WritePatternFile(nginx.www() / "missing.bin", 64 * 1024);
    dm->StartTask(handles[0]);
    std::string text;
    EXPECT_TRUE(test::PollUntil(
        [&] {
            text = dm->GetTaskInfo(handles[0]);
            // A finished task leaves the list: its text is then empty.
            const bool cleared = text.empty() || (TaskTextValue(text, "DownStatus") != "失败" &&
                                                  TaskTextValue(text, "FailReason").empty());
            if (!cleared) std::this_thread::sleep_for(100ms);
            return cleared;
        },
        30s))
        << text;
}

}  // namespace
}  // namespace sorrel
