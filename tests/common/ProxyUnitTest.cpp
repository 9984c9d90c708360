/*
 * Checks AskProxy, which calls a proxy-lookup event for one connection kind and copies its answer
 * into a TProxyConnectionInfo.
 */
#include "common/ProxyUnit.h"

#include <gtest/gtest.h>

namespace sorrel {
namespace {

TEST(ProxyUnit, UnassignedEventMeansDirect) {
    TProxyConnectionInfo info;
    info.ProxyServer = "stale";
    // A null event means direct, and the info is reset, so a stale server is cleared.
    EXPECT_EQ(AskProxy(nullptr, pkHttp, info), ptNone);
    EXPECT_EQ(info.ProxyServer, "");
    EXPECT_EQ(info.ProxyType, ptNone);
}

TEST(ProxyUnit, EventFillsTheInfoForItsKind) {
    TGetProxyEvent event = [](int32_t kind, std::string& server, uint16_t& port, std::string& user,
                              std::string& password) {
        if (kind != pkServer) return ptNone;
        server = "127.0.0.1";
        port = 1080;
        user = "u";
        password = "p";
        return ptSocket5;
    };
    TProxyConnectionInfo info;
    EXPECT_EQ(AskProxy(event, pkServer, info), ptSocket5);
    EXPECT_EQ(info.ProxyServer, "127.0.0.1");
    EXPECT_EQ(info.ProxyPort, 1080);
    EXPECT_EQ(info.ProxyUsername, "u");
    EXPECT_TRUE(info.BasicAuthentication);  // a profile with a login logs in
    // When the event declines a kind, the info is reset even after an earlier filled answer: port
    // 0 and no authentication.
    EXPECT_EQ(AskProxy(event, pkFtp, info), ptNone);
    EXPECT_EQ(info.ProxyPort, 0);
    EXPECT_FALSE(info.BasicAuthentication);
}

}  // namespace
}  // namespace sorrel
