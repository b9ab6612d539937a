// Fixture of the debug log tests: every test writes under its own data folder.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbgout/dbgout.h"
#include "dbgout_internal.h"

namespace dbgout_test {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Lines of a log file, each without its "\r\n".
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The line of a file without its time stamp; fails the test when the stamp is malformed.
inline std::string WithoutStamp(const std::string& fileLine) {
    static const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3}\] )");
    std::smatch m;
    if (!std::regex_search(fileLine, m, stamp)) {
        ADD_FAILURE() << "no time stamp: " << fileLine.substr(0, 80);
        return fileLine;
    }
    return m.suffix().str();
}

// "[area:level][project:p<pid>:t<tid>\t][function:line\t] " for the calling thread.
inline std::string Prefix(const std::string& area, const std::string& level,
                          const std::string& project, const std::string& function, int line) {
    return "[" + area + ":" + level + "][" + project + ":p" + std::to_string(getpid()) + ":t" +
           std::to_string(gettid()) + "\t][" + function + ":" + std::to_string(line) + "\t] ";
}

class DbgOutTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sandbox of cmake/run-test.sh gives a fresh $XDG_DATA_HOME; run by hand, /tmp.
        static const std::string base = [] {
            const char* xdg = getenv("XDG_DATA_HOME");
            return std::string(xdg && xdg[0] == '/' ? xdg : "/tmp");
        }();
        std::string dir = base + "/dbgout-XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        dataDir_ = dir;
        UseDataFolder(dataDir_);
        DlSetDebugParamProjectName("");
        DlSetDebugParamLogName("");
        DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_TRACE);
    }

    void TearDown() override {
        DlSetDebugParam(0, DBG_NONE, DBG_NONE);
        if (!getenv("ZELNOR_TEST_SANDBOX")) {
            std::error_code ignored;
            std::filesystem::remove_all(dataDir_, ignored);
        }
    }

    static void UseDataFolder(const std::string& dir) {
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        DlResetFolderCacheForTest();
    }

    std::string LogFolder() const { return dataDir_ + "/Quorvel/Zelnor Windows Server"; }
    std::string LogFile(int index) const {
        return LogFolder() + "/Zelnor Windows Server-" + std::to_string(index) + ".log";
    }

    std::string dataDir_;
};

}  // namespace dbgout_test
