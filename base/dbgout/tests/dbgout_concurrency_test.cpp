// Many threads logging at once: every line whole, none interleaved.
#include <pthread.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dbgout_test_support.h"

namespace {

using dbgout_test::DbgOutTest;
using dbgout_test::ReadFile;
using dbgout_test::SplitLines;
using dbgout_test::WithoutStamp;

// Runs several writer threads against one log while another thread keeps switching the project
// name, then reads the file back and matches each line against a strict pattern. A writer puts its
// index both in the source-line field and in the message, so the two numbers disagree if pieces of
// different calls were mixed.
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 200;

TEST_F(DbgOutTest, ConcurrentLinesStayWhole) {
    const std::wstring payload(300, L'x');
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};

    // Settings change while lines are written (the core applies them at start-up).
    std::thread renamer([&] {
        pthread_setname_np(pthread_self(), "dbgout-rename");
        for (int i = 0; !stop.load(); ++i) DlSetDebugParamProjectName(i % 2 ? "A" : "B");
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            pthread_setname_np(pthread_self(), "dbgout-writer");
            for (int i = 0; i < kLinesPerThread; ++i)
                if (!DbgOut(DBG_CLIENT, DBG_ERR, "Worker", t, 0, L"thread %d line %d %s", t, i,
                            payload.c_str()))
                    failures.fetch_add(1);
        });
    }
    for (auto& w : writers) w.join();
    // The renamer loops until this flag is set, so it must be raised before the join, which would
    // otherwise never return.
    stop.store(true);
    renamer.join();
    EXPECT_EQ(failures.load(), 0);

    const auto lines = SplitLines(ReadFile(LogFile(0)));
    // 8 threads times 200 lines: exactly 1600, so a lost line fails here too.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread));
    const std::string x(300, 'x');
    const std::regex shape(
        R"(\[DBG_CLIENT:DBG_ERR\]\[(?:A|B|Zelnor Windows Server):p\d+:t\d+\t\]\[Worker:(\d+)\t\] thread (\d+) line (\d+) (x+) )");
    std::map<int, int> nextLine;  // per thread, lines come in order
    for (const auto& fileLine : lines) {
        std::smatch m;
        const std::string line = WithoutStamp(fileLine);
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 120);
        ASSERT_EQ(m[1].str(), m[2].str());
        ASSERT_EQ(m[4].str(), x);
        const int thread = std::stoi(m[2].str());
        // A new map entry starts at 0, so a thread's first line must carry 0, the next 1, and so
        // on.
        EXPECT_EQ(std::stoi(m[3].str()), nextLine[thread]++);
    }
}

}  // namespace
