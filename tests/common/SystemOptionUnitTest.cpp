/*
 * Exercises TSystemParam, a settings object that reads an INI file when constructed, writes it on
 * Save() and on destruction, rereads it on Load(), and keeps a few values in the registry. Each
 * object is built for an owner, Service or Client, and the tests show the two handle AutoStopSrv
 * differently: the service leaves a stored key alone and never adds it, while the client writes
 * its own default. Further tests cover how bad values are read, how keys of the other program
 * survive a save, and saves and loads racing across threads.
 */
#include "common/SystemOptionUnit.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/RegUnit.h"
#include "platform/IniFile.h"
#include "support/TestEnv.h"

namespace sorrel {
namespace {

class SystemParam : public ::testing::Test {
protected:
    // Declared first because the members below build their paths from it, and members are
    // initialised in declaration order.
    test::TempFolder dir;
    test::ScopedEnv registry{"SORREL_REGISTRY_DIR", dir / "registry"};
    // The default DownDir is this folder with a '/' appended; the space in the name shows the path
    // is taken as it stands.
    test::ScopedEnv downloads{"XDG_DOWNLOAD_DIR", dir / "My Downloads"};
    std::string file = dir / "Syscfg.ini";
};

TEST_F(SystemParam, FirstStartWritesOnlyDownDirThenSaveWritesEveryKey) {
    {
        // A missing file yields the built-in defaults, and construction writes only the resolved
        // DownDir, as the two ReadSection checks confirm.
        TSystemParam p(file, TSettingsOwner::Service);
        EXPECT_EQ(p.DownTaskNum, 5);
        EXPECT_EQ(p.UpTaskNum, 2);
        EXPECT_EQ(p.MaxUpSpeed, 0);
        EXPECT_EQ(p.MaxDownSpeed, 0);
        EXPECT_EQ(p.MaxDiskCacheSize, 32);
        EXPECT_EQ(p.DownDirOption, 0);
        EXPECT_EQ(p.DownDir.Get(), dir / "My Downloads/");
        EXPECT_FALSE(p.AutoStartDownTask);
        EXPECT_TRUE(p.FastCalcHash);
        EXPECT_TRUE(p.EnableUPNP);
        EXPECT_FALSE(p.AutoStopSrv);
        EXPECT_TRUE(p.WatchClipbord);
        EXPECT_EQ(p.RIP.Get(), "");
        EXPECT_EQ(p.RPort, 5100);
        EXPECT_EQ(p.DefaultPort, 6661);
        EXPECT_EQ(p.UIDefaultPort, 6767);
        EXPECT_EQ(p.Debug, 0);
        EXPECT_EQ(p.LiveUpdateType, 1);
        EXPECT_EQ(p.WindowStatus, 0);
        EXPECT_FALSE(p.MultiIPBind);
        EXPECT_TRUE(p.CheckFile);
        EXPECT_TRUE(p.AddIERightMenu);
        EXPECT_EQ(p.MinType, 1);
        EXPECT_EQ(p.CloseType, 0);
        EXPECT_TRUE(p.ShowFlowWind);
        EXPECT_TRUE(p.ExitDownloading);
        EXPECT_TRUE(p.ShowBallWhenFinish);
        EXPECT_TRUE(p.PlaySoundWhenFinish);
        EXPECT_EQ(p.UID, 0u);

        TIniFile ini(file);
        EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"TransportSet"});
        EXPECT_EQ(ini.ReadSection("TransportSet"), std::vector<std::string>{"DownDir"});

        p.Save();
        // After Save the file holds ten TransportSet keys, the fourteen NormalSet keys listed
        // below and three ConfirmSet keys, with booleans stored as "1" and "0".
        EXPECT_EQ(ini.ReadSection("TransportSet").size(), 10u);
        // The client's key is not the service's to fix on a fresh file.
        EXPECT_EQ(
            ini.ReadSection("NormalSet"),
            (std::vector<std::string>{"WatchClipbord", "AddIERightMenu", "RIP", "RPort", "DefaultPort",
                                      "UIDefaultPort", "Debug", "LiveUpdateType", "CheckFile", "WindowStatus",
                                      "MultiIPBind", "MinType", "CloseType", "ShowFlowWind"}));
        EXPECT_EQ(ini.ReadSection("ConfirmSet").size(), 3u);
        EXPECT_EQ(ini.ReadString("NormalSet", "CheckFile", ""), "1");
        EXPECT_EQ(ini.ReadString("NormalSet", "MultiIPBind", ""), "0");

        p.DownTaskNum = 3;
        p.RIP = "127.0.0.5";
        p.DefaultPort = 7000;
        p.FastCalcHash = false;
        p.DownDir = "/data/dl/";
    }  // destruction saves
    TSystemParam again(file, TSettingsOwner::Client);
    EXPECT_EQ(again.DownTaskNum, 3);
    EXPECT_EQ(again.RIP.Get(), "127.0.0.5");
    EXPECT_EQ(again.DefaultPort, 7000);
    EXPECT_FALSE(again.FastCalcHash);
    EXPECT_EQ(again.DownDir.Get(), "/data/dl/");
    EXPECT_TRUE(again.AutoStopSrv);  // the client's default: the service never wrote the key
}

TEST_F(SystemParam, TheServiceKeepsAStoredAutoStopSrvAndTheClientWritesItsDefault) {
    for (const char* stored : {"0", "1"}) {
        test::TempFolder d;
        // Both stored values are tried: the service's load and save must write back exactly what
        // it found, and the client must read it as a boolean.
        const std::string path =
            d.write("Syscfg.ini", std::string("[NormalSet]\nAutoStopSrv=") + stored + "\n");
        TSystemParam(path, TSettingsOwner::Service).Save();
        EXPECT_EQ(TIniFile(path).ReadString("NormalSet", "AutoStopSrv", "none"), stored);
        EXPECT_EQ(TSystemParam(path, TSettingsOwner::Client).AutoStopSrv, stored[0] == '1');
    }
    test::TempFolder d;
    const std::string path = d / "Syscfg.ini";
    // On a fresh file the client writes its default of "1", and a later service save keeps that
    // stored value.
    TSystemParam(path, TSettingsOwner::Client).Save();
    EXPECT_EQ(TIniFile(path).ReadString("NormalSet", "AutoStopSrv", "none"), "1");
    TSystemParam(path, TSettingsOwner::Service).Save();
    EXPECT_EQ(TIniFile(path).ReadString("NormalSet", "AutoStopSrv", "none"), "1");
}

TEST_F(SystemParam, ReadRules) {
    test::TempFolder d;
    // Each key carries one awkward value: too large, zero, not a number, negative, a flag other
    // than 0 or 1, outside a port's range, and an empty DownDir.
    d.write("Syscfg.ini",
            "[TransportSet]\nDownTaskNum=9\nUpTaskNum=0\nMaxUpSpeed=abc\nMaxDownSpeed=-4\nFastCalcHash=2\n"
            "EnableUPNP=0\nDownDir=\n[NormalSet]\nRPort=70000\nDefaultPort=2000\nLiveUpdateType=300\n"
            "CheckFile=yes\nMultiIPBind=-1\n");
    TSystemParam p(d / "Syscfg.ini", TSettingsOwner::Service);
    EXPECT_EQ(p.DownTaskNum, 5);  // capped
    EXPECT_EQ(p.UpTaskNum, 0);    // no lower bound
    EXPECT_EQ(p.MaxUpSpeed, 0);   // not a number
    EXPECT_EQ(p.MaxDownSpeed, -4);
    EXPECT_TRUE(p.FastCalcHash);  // any number but 0
    EXPECT_FALSE(p.EnableUPNP);
    // -1 is nonzero, so it reads as true, like FastCalcHash=2.
    EXPECT_TRUE(p.MultiIPBind);
    EXPECT_TRUE(p.CheckFile);        // not a number: the default
    EXPECT_EQ(p.RPort, 5100);        // out of range: the default
    EXPECT_EQ(p.LiveUpdateType, 1);  // out of range: the default
    EXPECT_EQ(p.DefaultPort, 2000);
    EXPECT_EQ(p.DownDir.Get(), dir / "My Downloads/");  // empty: the default, written at once
    // The default replaces the empty value in the file during construction, before any Save.
    EXPECT_EQ(TIniFile(d / "Syscfg.ini").ReadString("TransportSet", "DownDir", ""), dir / "My Downloads/");

    // An empty client file has no AutoStopSrv key, so the client default of true applies.
    const std::string clientFile = d.write("client.ini", "");
    TSystemParam client(clientFile, TSettingsOwner::Client);
    EXPECT_TRUE(client.AutoStopSrv);
}

TEST_F(SystemParam, ReloadKeepsRipWhenItsKeyIsMissing) {
    TSystemParam p(file, TSettingsOwner::Service);
    // These change only in memory; the file holds just DownDir and the MaxDownSpeed written next.
    p.RIP = "127.0.0.7";
    p.MaxUpSpeed = 100;
    TIniFile ini(file);
    ini.WriteInteger("TransportSet", "MaxDownSpeed", 50);
    // Load resets each missing key to its default but keeps the in-memory RIP while the file has
    // no RIP key; once the key exists, the file's value wins.
    p.Load();
    EXPECT_EQ(p.RIP.Get(), "127.0.0.7");
    EXPECT_EQ(p.MaxUpSpeed, 0);  // missing: back to the default
    EXPECT_EQ(p.MaxDownSpeed, 50);
    ini.WriteString("NormalSet", "RIP", "127.0.0.8");
    p.Load();
    EXPECT_EQ(p.RIP.Get(), "127.0.0.8");
}

TEST_F(SystemParam, SavesKeepTheOtherProgramsKeys) {
    // Both objects load the file before anything below is written, so each holds its own snapshot
    // of the shared keys.
    TSystemParam service(file, TSettingsOwner::Service);
    TSystemParam client(file, TSettingsOwner::Client);
    TIniFile ini(file);
    // Keys only the client knows, written between the service's load and its save.
    ini.WriteString("MainForm", "Left", "120");
    ini.WriteString("NormalSet", "MonitorExt", ".zip;.rar");
    client.WatchClipbord = false;
    client.Save();
    service.UpTaskNum = 1;
    service.Save();
    // These survive only because the service's save merges into the file as it stands at that
    // moment instead of rewriting it from its earlier snapshot.
    EXPECT_EQ(ini.ReadString("MainForm", "Left", ""), "120");
    EXPECT_EQ(ini.ReadString("NormalSet", "MonitorExt", ""), ".zip;.rar");
    EXPECT_EQ(ini.ReadString("TransportSet", "UpTaskNum", ""), "1");
    // The service saves every key it holds: its copy of a shared key wins, as the last writer.
    EXPECT_EQ(ini.ReadString("NormalSet", "WatchClipbord", ""), "1");
}

TEST_F(SystemParam, RegistryValuesOnlyUnderAnExistingProductKey) {
    {
        TSystemParam p(file, TSettingsOwner::Service);
        // The product key does not exist yet, so this UID is not stored, and the next object reads
        // the 7 written directly below.
        p.UID = 42;
        p.Save();
        RegKey key;
        EXPECT_FALSE(key.Open(HKEY_CURRENT_USER, kProductRegKey, KEY_READ));  // not created here
    }
    ASSERT_TRUE(RegWriteDWord(HKEY_CURRENT_USER, kProductRegKey, "UID", true, 7));
    TSystemParam p(file, TSettingsOwner::Service);
    EXPECT_EQ(p.UID, 7u);
    EXPECT_EQ(p.PID, 0u);
    p.PID = 9;
    p.UVer = 3;
    p.Save();
    uint32_t v = 0;
    EXPECT_TRUE(RegReadDWord(HKEY_CURRENT_USER, kProductRegKey, "PID", v));
    EXPECT_EQ(v, 9u);
    std::string ver;
    EXPECT_TRUE(RegReadString(HKEY_CURRENT_USER, kProductRegKey, "Ver", ver));
    EXPECT_EQ(ver, "2.1.11.121");
    // A new object reads UVer back as 3, so Save stored it where the constructor looks for it.
    TSystemParam reread(file, TSettingsOwner::Service);
    EXPECT_EQ(reread.UVer, 3u);
}

TEST_F(SystemParam, SavesAndLoadsFromSeveralThreadsKeepEveryKey) {
    TSystemParam p(file, TSettingsOwner::Service);
    p.RIP = "127.0.0.1";
    std::vector<std::jthread> threads;
    // Two threads save with their own RPort and two reload, 40 rounds each, so loads run while
    // saves write the same file.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&p, t] {
            for (int i = 0; i < 40; ++i) {
                if (t % 2 == 0) {
                    p.RPort = static_cast<uint16_t>(5000 + t);
                    p.Save();
                } else {
                    p.Load();
                }
            }
        });
    for (std::jthread& t : threads)
        t.join();
    p.Save();
    TIniFile ini(file);
    for (const char* key : {"RIP", "RPort", "DefaultPort", "UIDefaultPort", "ShowFlowWind"})
        EXPECT_TRUE(ini.ValueExists("NormalSet", key)) << key;
    EXPECT_EQ(ini.ReadString("NormalSet", "RIP", ""), "127.0.0.1");
}

TEST(DownloadDirForDrives, DriveChoice) {
    // With C listed, the result is the first listed drive that is neither C nor the second
    // argument, compared without regard to case: 'C' and 'e' both give D, and 'D' gives E.
    EXPECT_EQ(DownloadDirForDrives({'C', 'D', 'E'}, 'C'), "D:\\Downloads\\");
    EXPECT_EQ(DownloadDirForDrives({'C', 'D', 'E'}, 'e'), "D:\\Downloads\\");
    EXPECT_EQ(DownloadDirForDrives({'C', 'D', 'E'}, 'D'), "E:\\Downloads\\");
    // With only C listed, C is used whatever the second argument.
    EXPECT_EQ(DownloadDirForDrives({'C'}, 'C'), "C:\\Downloads\\");
    EXPECT_EQ(DownloadDirForDrives({'C'}, 'D'), "C:\\Downloads\\");
    EXPECT_EQ(DownloadDirForDrives({}, 'C'), "\\");
    EXPECT_EQ(DownloadDirForDrives({'D', 'E'}, 'C'), "\\");
}

}  // namespace
}  // namespace sorrel
