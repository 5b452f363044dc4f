#pragma once

#include "EngineTestSupport.h"
#include "CapturingLogger.h"
#include "NetTestSupport.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace EngineLifeTest
{
    // One value from the database through the sqlite3 command, waiting out a lock held by the engine.
    inline std::string sqlite(const std::string& db, const std::string& sql)
    {
        std::string out = commandOutput("sqlite3 -cmd '.timeout 10000' '" + db + "' \"" + sql + "\"");
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

    // A policy for the life tests: a data directory, the watchdog off unless asked for, a fast
    // housekeeper, and the members given.
    inline std::string lifePolicy(const std::string& dir, const std::string& members)
    {
        std::string doc = R"("dataDirectory":")" + dir + R"(")";
        if (!members.empty())
            doc += "," + members;
        return EngineTest::policyWith(doc);
    }

    struct ChildResult
    {
        int status = -1;        // as waitpid gives it
        std::string output;     // standard output and error together
    };

    // Runs one (disabled) test of this program in a process of its own, with extra environment
    // entries "NAME=value", and waits for it to end.
    inline ChildResult runChildTest(const std::string& testName, const std::vector<std::string>& extraEnv,
                                    const std::string& outFile)
    {
        ChildResult r;
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n <= 0)
            return r;
        exe[n] = 0;

        std::string filter = "--gtest_filter=" + testName;
        std::string disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {exe, &filter[0], &disabled[0], nullptr};

        std::vector<std::string> envCopy;
        for (char** e = environ; *e != nullptr; e++)
            envCopy.emplace_back(*e);
        for (const auto& e : extraEnv)
            envCopy.push_back(e);
        std::vector<char*> envp;
        for (auto& e : envCopy)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            return r;
        while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR)
        {
        }
        r.output = EngineTest::readFile(outFile);
        return r;
    }
}
