// A browser's cookie store as the browser keeps it, for tests of the cookies a request carries.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace sorrel::test {

// Seconds since the Unix epoch by the system clock, the unit the expiry column holds.
inline int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A browser's cookie store as the browser keeps it: WAL journal, the connection left open.
class BrowserStore {
public:
    // Creates the profile folder if needed and opens cookies.sqlite in it; failures are recorded
    // as test failures, not thrown.
    explicit BrowserStore(const std::filesystem::path& profile) {
        std::filesystem::create_directories(profile);
        EXPECT_EQ(sqlite3_open((profile / "cookies.sqlite").c_str(), &db_), SQLITE_OK);
        // WAL with automatic checkpoints turned off keeps committed rows in the -wal file while
        // this connection stays open, so a reader must see rows that are not yet in the main
        // database file.
        exec(
            "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
            "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '',"
            " name TEXT, value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER,"
            " creationTime INTEGER, isSecure INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0,"
            " sameSite INTEGER DEFAULT 0, rawSameSite INTEGER DEFAULT 0, schemeMap INTEGER DEFAULT 0)");
    }
    ~BrowserStore() { sqlite3_close(db_); }
    // The default expiry is computed at each call, one hour ahead; isHttpOnly is always 0 and the
    // other columns take their defaults.
    void Add(const std::string& host, const std::string& path, const std::string& name,
             const std::string& value, bool secure = false, int64_t expiry = nowSeconds() + 3600) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_,
                           "INSERT INTO moz_cookies (name, value, host, path, expiry, isSecure, isHttpOnly)"
                           " VALUES (?, ?, ?, ?, ?, ?, 0)",
                           -1, &s, nullptr);
        // SQLITE_TRANSIENT makes SQLite copy each string, so the bound text need not outlive the
        // call.
        sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 3, host.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 4, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 5, expiry);
        sqlite3_bind_int(s, 6, secure ? 1 : 0);
        // One row per call; a failed insert becomes an expectation failure, and the statement is
        // still finalized.
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
    }
    void exec(const char* sql) {
        // Streaming sql into the expectation puts the failing statement in the test's failure
        // message.
        EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace sorrel::test
