// Every way a host ends the engine or unloads the library, one row each, with what the host may rely
// on: the contract written beside sonvekShutdown in SonvekInterface.h. Plain C hosts built against the
// installed tree end their processes or unload the library as hosts no one here wrote would; the
// patterns of callbacks and host threads meeting a shutdown run in this process; the Java binding's
// rows run in a VM of their own. Each host row runs twice, as a race may pass once.

#include "ApiCallFixture.h"
#include "ApiEngineLife.h"
#include "CHostSupport.h"
#include "GlobalVars.h"
#include "SonvekApiGlobals.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtimes answer what their allocator holds for the program.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

using namespace ApiTest;

namespace
{
    const char* IDENTITY = R"({"nodeId":"{d3a1c7e5-2b4f-4e6a-9c8d-7f1e2a3b4c5d}","userId":"life-patterns"})";

    // Where a callback hands a stop to a thread of the host and waits for it.
    enum class HandOffPlace
    {
        stoppedEvent,
        timerTick,
        deviceReceive,
        audioDeviceControl
    };

    const char* placeName(HandOffPlace where)
    {
        switch (where)
        {
            case HandOffPlace::stoppedEvent: return "the stopped event";
            case HandOffPlace::timerTick: return "the timer's tick";
            case HandOffPlace::deviceReceive: return "a network device's receive";
            case HandOffPlace::audioDeviceControl: return "an audio device's control";
        }
        return "";
    }

    const char* const SANITIZER_REPORTS[] = {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error"};
    // The AddressSanitizer build is the one the suite runs on every change, beside every other test.
    const bool ADDRESS_SANITIZED = std::string(SV_HOST_SANITIZE).find("address") != std::string::npos;
    const bool THREAD_SANITIZED = std::string(SV_HOST_SANITIZE).find("thread") != std::string::npos;

    class HostLifePatternTest;

    struct LifePattern
    {
        const char* name;           // the row's name among the tests
        const char* hostDoes;
        const char* hostMayRelyOn;
        std::function<void(HostLifePatternTest&)> run;
    };

    void PrintTo(const LifePattern& p, std::ostream* os)
    {
        *os << p.name;
    }

    class HostLifePatternTest : public ApiCallFixture, public ::testing::WithParamInterface<LifePattern>
    {
    public:
        HostLifePatternTest() : ApiCallFixture({"sv_life", IDENTITY, "", ""}) {}

        // The rows made in this process, with the library's own threads and the host's.
        void lifeCallsFromCallbacks();
        void lifeCallsInsideANetworkDeviceReceive();
        void stopHandedOffDuringAShutdown(HandOffPlace where);
        void twoShutdownsOneMillisecondApart();
        void initializeFromTheStoppedEventsThread();
        void twoInitializesAtOnce();
        void shutdownWhileTheLoadersLockIsHeld();

        // A plain C host linked with the library ends its process in the given place: status 0, the
        // host's line, no sanitizer's report; timed, within 5 s of its exit(). Answers the output of
        // its last run.
        std::string exitHost(const std::string& where, const std::string& line, bool timed);
        // The same with the run's own wants: the exit status, what the command begins with (as user or
        // limits), the log level and arguments after the host's usual ones.
        struct ExitRun
        {
            std::string where;
            std::string line;
            bool timed = false;
            int status = 0;
            std::string wrapper;
            std::string logLevel = "2";
            std::string extraArguments;
            // Run before the host (its folder made and its policy written), and after each run.
            std::function<void()> prepare;
            std::function<void(const std::string& out)> check;
        };
        std::string exitHost(const ExitRun& run);
        void exitAtTheThreadLimit();
        void daemonWhoseDescriptorTwoIsItsDataFile();
        void childEndsAfterAFork(const std::string& where, int status);
        void staticGuardEndsTheEngine();
        void moduleReplacedBetweenLives();
        void livesWithOneModuleLeaveMemoryAndMappingsFlat();
        // A plain C host loads the library with dlopen and unloads it in the given mode: status 0, the
        // library loaded again for a last life, no sanitizer's report. Answers the host's output (of
        // its last run; a mode of many lives runs once).
        std::string unloadHost(const std::string& mode, bool withCodecModule, int runs = 2,
                               const std::string& line = "unload_host: loaded again, and unloaded");
#ifdef SV_JAVA_LIFE_PATTERN_COMMAND
        // A Java VM runs one method of the binding's host tests; its output holds the line, when one
        // is given.
        void javaHost(const std::string& method, const std::string& line = "");
#endif

    private:
        // The host program built in the hosts' folder: its path, or empty with a failure.
        std::string hostProgram(const char* source, const char* program, CHostTest::Link link);
        // The host's policy in its folder: the certificate, data folder and NIC of every host there.
        void writeHostPolicy();
        std::string _hostDir;
    };

    // The hosts' folder, shared by the rows this process runs (each host runs in a process of its own):
    // the build installed once, each host program compiled once, one certificate and one identity.
    // Removed when the process's tests have all passed.
    struct HostFolder
    {
        std::string dir;
        bool installed = false;
        std::map<std::string, std::string> programs;   // by program name
    };
    HostFolder g_hostFolder;

    class HostFolderRemoval : public ::testing::Environment
    {
    public:
        void TearDown() override
        {
            if (!g_hostFolder.dir.empty() && !::testing::UnitTest::GetInstance()->Failed())
                commandOutput("rm -rf '" + g_hostFolder.dir + "'");
        }
    };
    ::testing::Environment* const g_hostFolderRemoval = ::testing::AddGlobalTestEnvironment(new HostFolderRemoval);

    std::string HostLifePatternTest::hostProgram(const char* source, const char* program, CHostTest::Link link)
    {
        HostFolder& f = g_hostFolder;
        if (f.dir.empty())
        {
            char tmpl[] = "/tmp/sv_life_host_XXXXXX";
            if (mkdtemp(tmpl) == nullptr)
            {
                ADD_FAILURE() << "no folder for the host";
                return "";
            }
            const std::string made = CHostTest::makeCertificate(tmpl, "life-host");
            if (!made.empty())
            {
                ADD_FAILURE() << made;
                return "";
            }
            CHostTest::writeFile(std::string(tmpl) + "/identity.json",
                                 R"({"nodeId":"{6d0e5a1c-3b2f-4c8d-9e7a-1f2b3c4d5e6f}","userId":"life-host"})");
            f.dir = tmpl;
        }
        _hostDir = f.dir;
        auto known = f.programs.find(program);
        if (known != f.programs.end())
            return known->second;
        const std::string built = CHostTest::buildHost(f.dir, source, program, link, f.installed);
        if (!built.empty())
        {
            ADD_FAILURE() << "the host builds without a warning: " << built;
            return "";
        }
        f.installed = true;
        return f.programs[program] = f.dir + "/" + program;
    }

    std::string HostLifePatternTest::exitHost(const std::string& where, const std::string& line, bool timed)
    {
        ExitRun run;
        run.where = where;
        run.line = line;
        run.timed = timed;
        return exitHost(run);
    }

    std::string HostLifePatternTest::exitHost(const ExitRun& run)
    {
        const std::string program = hostProgram(SV_C_EXIT_HOST_SOURCE, "exit_host", CHostTest::Link::library);
        if (program.empty())
            return "";
        writeHostPolicy();
        if (run.prepare)
            run.prepare();
        std::string out;
        for (int runNumber = 1; runNumber <= 2; runNumber++)
        {
            SCOPED_TRACE("run " + std::to_string(runNumber));
            int status = -1;
            out = CHostTest::run("cd '" + _hostDir + "' && SONVEK_LOG_LEVEL=" + run.logLevel + " timeout 120 " +
                                     run.wrapper + " ./exit_host " + run.where + " policy.json identity.json '" +
                                     _hostDir + "/tmp'" + run.extraArguments,
                                 &status);
            const long long ended = static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               std::chrono::steady_clock::now().time_since_epoch())
                                                               .count());
            EXPECT_EQ(run.status, status) << out;
            EXPECT_NE(std::string::npos, out.find(run.line)) << out;
            for (const char* report : SANITIZER_REPORTS)
                EXPECT_EQ(std::string::npos, out.find(report)) << out;
            if (run.check)
                run.check(out);
            if (run.timed)
            {
                std::smatch at;
                EXPECT_TRUE(std::regex_search(out, at, std::regex("exit_host: exit at ([0-9]+)"))) << out;
                if (at.empty())
                    continue;
                const long long tookMs = ended - std::stoll(at[1].str());
                std::printf("the process ended %lld ms after its exit()\n", tookMs);
                EXPECT_LT(tookMs, 5000) << "ms from the exit() to the process's end\n" << out;
            }
        }
        return out;
    }

    void HostLifePatternTest::writeHostPolicy()
    {
        nlohmann::json policy = CHostTest::certificatePolicy(_hostDir, _hostDir + "/data", "lo");
        // Housekeeping every 20 ms: the engine's own queue is busy while the process ends.
        policy["internals"]["housekeeperIntervalMs"] = 20;
        CHostTest::writeFile(_hostDir + "/policy.json", policy.dump());
    }

    std::string HostLifePatternTest::unloadHost(const std::string& mode, bool withCodecModule, int runs,
                                                const std::string& line)
    {
        const std::string program = hostProgram(SV_C_UNLOAD_HOST_SOURCE, "unload_host", CHostTest::Link::dlopen);
        if (program.empty())
            return "";
        nlohmann::json policy = CHostTest::certificatePolicy(_hostDir, _hostDir + "/data", "lo");
        if (withCodecModule)
            policy["externalCodecs"] = {{{"name", "test codec"}, {"file", SV_TEST_CODEC_MODULE}}};
        CHostTest::writeFile(_hostDir + "/policy.json", policy.dump());
        std::string out;
        for (int runNumber = 1; runNumber <= runs; runNumber++)
        {
            SCOPED_TRACE("run " + std::to_string(runNumber));
            int status = -1;
            out = CHostTest::run("cd '" + _hostDir + "' && SONVEK_LOG_LEVEL=2 timeout 300 ./unload_host '" + _hostDir +
                                     "/prefix/lib/libsonvekbridged.so' " + mode + " policy.json identity.json '" +
                                     _hostDir + "/tmp'",
                                 &status);
            EXPECT_EQ(0, status) << out;
            EXPECT_NE(std::string::npos, out.find(line)) << out;
            for (const char* report : SANITIZER_REPORTS)
                EXPECT_EQ(std::string::npos, out.find(report)) << out;
        }
        return out;
    }

#ifdef SV_JAVA_LIFE_PATTERN_COMMAND
    void HostLifePatternTest::javaHost(const std::string& method, const std::string& line)
    {
        int status = -1;
        const std::string out = CHostTest::run(std::string(SV_JAVA_LIFE_PATTERN_COMMAND) +
                                                   " com.quilmar.sonvek.engine.test.queued.ReentrantCallsTest#" + method,
                                               &status);
        EXPECT_EQ(0, status) << out;
        EXPECT_NE(std::string::npos, out.find("1 tests successful")) << out;
        EXPECT_NE(std::string::npos, out.find(line)) << out;
        for (const char* complaint : {"WARNING in native method", "FATAL ERROR in native method", "exceeds capacity"})
            EXPECT_EQ(std::string::npos, out.find(complaint)) << out;
    }
#endif
}

// A host at its limit of processes (an unprivileged user under prlimit --nproc, as under a
// container's pids limit) makes threads until pthread_create fails and calls exit(1): nothing of the
// exit needs a thread, so the process ends with its own status and its own exit handlers run.
void HostLifePatternTest::exitAtTheThreadLimit()
{
    ExitRun run;
    run.where = "thread-limit";
    run.line = "exit_host: the host's exit handler ran";
    run.status = 1;
    // Root is past the limit: the host runs as nobody, its folder, key and the engine's folders open
    // to it. The limit leaves the engine room to start. LeakSanitizer's check at exit needs a thread of
    // its own, which the limit refuses it too.
    run.wrapper = std::string(ADDRESS_SANITIZED ? "env ASAN_OPTIONS=detect_leaks=0 " : "") +
                  "setpriv --reuid=65534 --regid=65534 --clear-groups prlimit --nproc=256";
    run.prepare = [this] {
        commandOutput("chmod 0755 '" + _hostDir + "' && chmod 0644 '" + _hostDir + "/key.pem' && mkdir -p '" +
                      _hostDir + "/data' '" + _hostDir + "/tmp' && chmod -R a+rwX '" + _hostDir + "/data' '" + _hostDir +
                      "/tmp'");
    };
    run.check = [](const std::string& out) {
        EXPECT_NE(std::string::npos, out.find("then pthread_create failed")) << out;
        EXPECT_EQ(std::string::npos, out.find("terminate called")) << out;
    };
    exitHost(run);
}

// A daemon that closed its standard streams and opened its data file, which took descriptor 2, with a
// log hook, ends with exit(0) while the engine runs (every line logged): nothing of the library's is in
// that file, which holds what the daemon wrote.
void HostLifePatternTest::daemonWhoseDescriptorTwoIsItsDataFile()
{
    ExitRun run;
    run.where = "daemon-fd2";
    run.line = "exit_host: exit on the main thread";
    run.logLevel = "4";
    run.extraArguments = " data.txt";
    run.check = [this](const std::string&) {
        EXPECT_EQ("daemon data\n", readFileText(_hostDir + "/data.txt")) << "the daemon's data file";
    };
    exitHost(run);
}

// The engine runs; the host forks; the child, which has none of the engine's threads, ends (exit(), a
// return from main, exit(127) after a failed exec, or a daemon's child that exits later): it ends at
// once with its own status, and the parent's engine still stops and shuts down.
void HostLifePatternTest::childEndsAfterAFork(const std::string& where, int status)
{
    if (THREAD_SANITIZED)
        GTEST_SKIP() << "the thread sanitizer's runtime refuses to run threads in a child of a threaded process";
    ExitRun run;
    run.where = where;
    run.line = "exit_host: parent: stop 0, stopped event after ";
    run.check = [status](const std::string& out) {
        std::smatch child;
        ASSERT_TRUE(std::regex_search(out, child, std::regex("exit_host: child ended with (-?[0-9]+) after ([0-9]+) ms")))
            << out;
        EXPECT_EQ(status, std::stoi(child[1].str())) << out;
        // The child that runs on runs 300 ms of its own.
        EXPECT_LT(std::stoll(child[2].str()), 3000) << "ms from the fork to the child's end\n" << out;
        EXPECT_NE(std::string::npos, out.find("shutdown 0")) << out;
    };
    exitHost(run);
}

// A C++ host keeps its engine in a static guard object whose destructor, at the process's end, stops
// the engine, waits for the stopped event and shuts it down: each answers as while the process runs.
void HostLifePatternTest::staticGuardEndsTheEngine()
{
    const std::string program = hostProgram(SV_CXX_GUARD_HOST_SOURCE, "guard_host", CHostTest::Link::library);
    ASSERT_FALSE(program.empty());
    writeHostPolicy();
    for (int runNumber = 1; runNumber <= 2; runNumber++)
    {
        SCOPED_TRACE("run " + std::to_string(runNumber));
        int status = -1;
        const std::string out = CHostTest::run("cd '" + _hostDir + "' && SONVEK_LOG_LEVEL=2 timeout 120 ./guard_host " +
                                                   "policy.json identity.json '" + _hostDir + "/tmp'",
                                               &status);
        EXPECT_EQ(0, status) << out;
        EXPECT_TRUE(std::regex_search(out, std::regex("guard_host: stop 0, stopped event after [0-9]+ ms, shutdown 0")))
            << out;
        for (const char* report : SANITIZER_REPORTS)
            EXPECT_EQ(std::string::npos, out.find(report)) << out;
    }
}

namespace
{
    // The lines the test codec module logged, one after another.
    std::string moduleLines()
    {
        std::string text;
        for (const HookLine& l : hookLines())
            if (l.tag == "TestLm")
                text += l.message + "\n";
        return text;
    }

    long long inodeOf(const std::string& file)
    {
        struct stat st;
        return stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_ino) : -1;
    }

    // The lines of the process's memory map that map a file (those without one come and go with the
    // allocators and the threads' stacks), and those naming the file.
    std::pair<size_t, size_t> mappings(const std::string& file)
    {
        std::istringstream lines(readFileText("/proc/self/maps"));
        std::pair<size_t, size_t> n{0, 0};
        std::string line;
        while (std::getline(lines, line))
        {
            n.first += line.find('/') != std::string::npos;
            n.second += line.find(file) != std::string::npos;
        }
        return n;
    }

    // The process's memory in use, in kB: what it has resident; in a sanitizer's build, what its
    // allocator holds for the program (the sanitizer's own keeps freed blocks resident for a while).
    long long memoryKb()
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        return static_cast<long long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
        std::smatch rss;
        const std::string status = readFileText("/proc/self/status");
        return std::regex_search(status, rss, std::regex("VmRSS:\\s+([0-9]+) kB")) ? std::stoll(rss[1].str()) : -1;
#endif
    }
}

// One load of the library, three engine lives with one codec module; between them the module's file is
// overwritten in place (as cp does) and then renamed over (as a package manager does): each life runs
// the file as it is then.
void HostLifePatternTest::moduleReplacedBetweenLives()
{
    const std::string module = _dir + "/codec.so";
    nlohmann::json policy = nlohmann::json::parse(_policy);
    policy["externalCodecs"] = {{{"name", "test codec"}, {"file", module}}};
    const std::string policyText = policy.dump();
    auto life = [&]() {
        HookLog::get().clear();
        sonvekSetLoggingOutputOverride(hook);
        EXPECT_EQ(SONVEK_RESULT_OK, sonvekInitialize(policyText.c_str(), IDENTITY, _dir.c_str()));
        EXPECT_EQ(SONVEK_RESULT_OK, sonvekStart());
        EXPECT_TRUE(eventually([&] { return hookCount("loaded module '" + module + "'") == 1; }))
            << "the engine loaded the module";
        EXPECT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
        return moduleLines();
    };
    const std::string byTheOtherBuild = "by the other build";

    ASSERT_EQ("", commandOutput("cp '" SV_TEST_CODEC_MODULE "' '" + module + "' 2>&1"));
    std::string lines = life();
    EXPECT_NE(std::string::npos, lines.find("initialized with")) << lines;
    EXPECT_EQ(std::string::npos, lines.find(byTheOtherBuild)) << lines;

    const long long inode = inodeOf(module);
    ASSERT_EQ("", commandOutput("cp '" SV_TEST_OTHER_CODEC_MODULE "' '" + module + "' 2>&1"));
    ASSERT_EQ(inode, inodeOf(module)) << "cp overwrites the file in place";
    lines = life();
    EXPECT_NE(std::string::npos, lines.find(byTheOtherBuild)) << "the life after the file was overwritten\n" << lines;

    ASSERT_EQ("", commandOutput("cp '" SV_TEST_CODEC_MODULE "' '" + module + ".new' && mv '" + module + ".new' '" +
                                module + "' 2>&1"));
    ASSERT_NE(inode, inodeOf(module)) << "renamed over, the file is another";
    lines = life();
    EXPECT_NE(std::string::npos, lines.find("initialized with")) << lines;
    EXPECT_EQ(std::string::npos, lines.find(byTheOtherBuild)) << "the life after the file was renamed over\n" << lines;
    sonvekSetLoggingOutputOverride(nullptr);
}

// A hundred engine lives with one codec module in one load of the library take the kept module up
// again each time: the process's mappings of it and of files, and its memory, stay as they were after
// the first lives.
void HostLifePatternTest::livesWithOneModuleLeaveMemoryAndMappingsFlat()
{
    const std::string module = _dir + "/codec.so";
    ASSERT_EQ("", commandOutput("cp '" SV_TEST_CODEC_MODULE "' '" + module + "' 2>&1"));
    nlohmann::json policy = nlohmann::json::parse(_policy);
    policy["externalCodecs"] = {{{"name", "test codec"}, {"file", module}}};
    const std::string policyText = policy.dump();
    constexpr int LIVES = 100;
    constexpr int SETTLED = 10;     // the lives after which the process's caches have settled
    std::pair<size_t, size_t> settledMaps{0, 0};
    long long settledKb = 0;
    for (int i = 1; i <= LIVES; i++)
    {
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekInitialize(policyText.c_str(), IDENTITY, _dir.c_str())) << "life " << i;
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekStart()) << "life " << i;
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekShutdown()) << "life " << i;
        if (i == SETTLED)
        {
            settledMaps = mappings(module);
            settledKb = memoryKb();
        }
    }
    const std::pair<size_t, size_t> maps = mappings(module);
    const long long kb = memoryKb();
    std::printf("after %d lives: %zu mappings of files (%zu of the module), %lld kB in use; after %d: %zu (%zu), %lld "
                "kB\n",
                SETTLED, settledMaps.first, settledMaps.second, settledKb, LIVES, maps.first, maps.second, kb);
    EXPECT_GT(settledMaps.second, 0u) << "the module is mapped";
    EXPECT_EQ(settledMaps.second, maps.second) << "mappings of the module";
    EXPECT_EQ(settledMaps.first, maps.first) << "mappings of files";
    EXPECT_LT(kb - settledKb, 4 * 1024) << "kB in use";
}

namespace
{
    // What the life calls answered inside the application's callbacks, in call order.
    struct Reentry
    {
        std::mutex m;
        std::vector<std::string> answers;
        std::string policy, dir;

        void add(const std::string& a)
        {
            std::lock_guard<std::mutex> g(m);
            answers.push_back(a);
        }
        std::vector<std::string> get()
        {
            std::lock_guard<std::mutex> g(m);
            return answers;
        }
    };
    Reentry g_reentry;

    void lifeCallsOnJoinFailed(const char* id, const char*)
    {
        if (std::string(id) != "reenter")
            return;
        g_reentry.add("initialize " +
                      std::to_string(sonvekInitialize(g_reentry.policy.c_str(), IDENTITY, g_reentry.dir.c_str())));
        g_reentry.add("start " + std::to_string(sonvekStart()));
        g_reentry.add("stop " + std::to_string(sonvekStop()));
        g_reentry.add("shutdown " + std::to_string(sonvekShutdown()));
    }

    void shutdownOnStopped(const char*)
    {
        g_reentry.add("shutdown when stopped " + std::to_string(sonvekShutdown()));
    }

    // The timer's ticks come on one of the library's threads, which a shutdown waits for.
    std::atomic<bool> g_tickReentered{false};
    void lifeCallsOnTick(uint32_t, uint64_t)
    {
        if (g_tickReentered.exchange(true))
            return;
        g_reentry.add("stop on tick " + std::to_string(sonvekStop()));
        g_reentry.add("shutdown on tick " + std::to_string(sonvekShutdown()));
    }
}

// A life call made from a callback (an event, the timer's tick) would wait for the thread it runs
// on: each answers SONVEK_RESULT_GENERAL_FAILURE at once and changes nothing, and the application's
// own thread stops and shuts down afterwards.
void HostLifePatternTest::lifeCallsFromCallbacks()
{
    g_reentry.policy = _policy;
    g_reentry.dir = _dir;
    SonvekEvents_t events = _events;
    events.PFN_SONVEK_GROUP_JOIN_FAILED = lifeCallsOnJoinFailed;
    events.PFN_SONVEK_ENGINE_STOPPED = shutdownOnStopped;
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterEventCallbacks(&events));
    startApi();

    ASSERT_EQ(SONVEK_RESULT_OK, sonvekJoinGroup("reenter"));
    const std::string failed = std::to_string(SONVEK_RESULT_GENERAL_FAILURE);
    const std::vector<std::string> fromJoinFailed = {"initialize " + failed, "start " + failed, "stop " + failed,
                                                     "shutdown " + failed};
    ASSERT_TRUE(eventually([] { return g_reentry.get().size() >= 4; })) << ::testing::PrintToString(g_reentry.get());
    EXPECT_EQ(fromJoinFailed, g_reentry.get());
    EXPECT_EQ(rsStarted, g_globalVars->runState.load());

    ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterForHighResolutionTimerNative(20, lifeCallsOnTick));
    ASSERT_TRUE(eventually([] { return g_reentry.get().size() >= 6; })) << ::testing::PrintToString(g_reentry.get());
    EXPECT_EQ("stop on tick " + failed, g_reentry.get()[4]);
    EXPECT_EQ("shutdown on tick " + failed, g_reentry.get()[5]);
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekUnregisterFromHighResolutionTimerNative());
    EXPECT_EQ(rsStarted, g_globalVars->runState.load());

    ASSERT_EQ(SONVEK_RESULT_OK, sonvekStop());
    ASSERT_TRUE(eventually([] { return g_reentry.get().size() >= 7; }));
    EXPECT_EQ("shutdown when stopped " + failed, g_reentry.get()[6]);
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
    EXPECT_FALSE(SonvekApi::isInitialized());
}

namespace
{
    // A life call the host's network device makes inside its first receive, on the engine's reader
    // thread for the device, which the engine's stop joins.
    struct DeviceReentry
    {
        std::mutex m;
        std::condition_variable cv;
        int (*call)() = nullptr;        // the row's call; null once made
        bool answered = false;
        int answer = 1;
        std::string thread;
    };
    // Never destroyed: a reader stuck inside its call outlives the test.
    DeviceReentry& deviceReentry()
    {
        static DeviceReentry* r = new DeviceReentry();
        return *r;
    }

    int lifeCallOnReceive(int16_t, SonvekNetworkDeviceCtlOp_t op, const char*, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                          uintptr_t)
    {
        if (op != enetRecv)
            return SONVEK_NETWORK_DEVICE_RESULT_OK;
        DeviceReentry& r = deviceReentry();
        int (*call)() = nullptr;
        {
            std::lock_guard<std::mutex> g(r.m);
            std::swap(call, r.call);
        }
        if (call == nullptr)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));   // nothing arrives
            return 0;
        }
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        const int rc = call();
        std::lock_guard<std::mutex> g(r.m);
        r.answer = rc;
        r.answered = true;
        r.thread = name;
        r.cv.notify_all();
        return 0;
    }

    std::string g_reentryPolicy, g_reentryDir;

    const char* DEVICE_GROUP_ID = "{3e1d7c2a-9b4f-4a6e-8d5c-0f1e2d3c4b5a}";
    const std::string DEVICE_GROUP = std::string(R"({"id":")") + DEVICE_GROUP_ID +
                                     R"(","type":1,"name":"radio group","appTransport":{"enabled":true,"id":"reentry-radio"},)"
                                     R"("txAudio":{"encoder":1},"audio":{"enabled":false},)"
                                     R"("rx":{"address":"239.42.42.43","port":42043},"tx":{"address":"239.42.42.43","port":42043}})";
}

// The host's network device is read on a thread of the engine's own ("appTransRdr") that the engine's
// stop waits for: a life call made inside its receive answers SONVEK_RESULT_GENERAL_FAILURE at once,
// with the one line a callback's life call gives, instead of hanging the shutdown (or stopping the
// engine under its reader); the engine runs on, and the host's own thread stops and shuts it down.
void HostLifePatternTest::lifeCallsInsideANetworkDeviceReceive()
{
    g_reentryPolicy = _policy;
    g_reentryDir = _dir;
    struct Row
    {
        const char* name;
        int (*call)();
    };
    const Row rows[] = {
        {"sonvekStop", sonvekStop},
        {"sonvekShutdown", sonvekShutdown},
        {"sonvekStart", sonvekStart},
        {"sonvekInitialize",
         [] { return sonvekInitialize(g_reentryPolicy.c_str(), IDENTITY, g_reentryDir.c_str()); }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        HookLog::get().clear();
        sonvekSetLoggingOutputOverride(hook);
        DeviceReentry& r = deviceReentry();
        {
            std::lock_guard<std::mutex> g(r.m);
            r.call = row.call;
            r.answered = false;
            r.answer = 1;
            r.thread.clear();
        }
        Recorder::get().clear();
        startApi();
        ASSERT_GT(sonvekNetworkDeviceRegister(R"({"name":"reentry-radio"})", lifeCallOnReceive), 0);
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateGroup(DEVICE_GROUP.c_str()));
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekJoinGroup(DEVICE_GROUP_ID));
        {
            std::unique_lock<std::mutex> g(r.m);
            ASSERT_TRUE(r.cv.wait_for(g, std::chrono::milliseconds(EVENT_WAIT_MS), [&r] { return r.answered; }))
                << row.name << " inside the device's receive has not answered";
            EXPECT_EQ("appTransRdr", r.thread);
            EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, r.answer);
        }
        EXPECT_EQ(rsStarted, g_globalVars->runState.load());

        EXPECT_EQ(SONVEK_RESULT_OK, sonvekStop());
        ASSERT_TRUE(eventually([] { return g_globalVars->runState.load() == rsStopped; }));
        const std::vector<std::string> startedAndStopped = {"started", "stopped"};
        EXPECT_TRUE(eventually([&] { return lifeEvents() == startedAndStopped; }))
            << ::testing::PrintToString(lifeEvents());
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
        EXPECT_FALSE(SonvekApi::isInitialized());
        EXPECT_EQ(1u, hookCount(std::string(row.name) + " called on the library's thread 'appTransRdr'"));
    }
}

namespace
{
    // The hand-off of a host written before callbacks were asked not to wait: a callback hands
    // sonvekStop to a thread of the host and waits up to HAND_OFF_WAIT for its answer.
    constexpr std::chrono::seconds HAND_OFF_WAIT{8};
    // What the host relies on: the stop is answered and the shutdown ends within a second. The
    // AddressSanitizer build runs beside the whole suite on every change, where a loaded machine has
    // been seen to stretch an engine's own stop to near two seconds; there half the hand-off's wait
    // still tells an answer from one that waited the hand-off out.
    const long long PROMPTLY_MS = ADDRESS_SANITIZED ? std::chrono::milliseconds(HAND_OFF_WAIT).count() / 2 : 1000;
    struct HandOff
    {
        std::mutex m;
        std::condition_variable cv;
        bool made = false;
        bool answered = false;
        int answer = 1;
        bool waitedInCallback = false;
        std::chrono::milliseconds answeredAfter{0};     // from the hand-off to the answer
    };
    // Shared with the host's thread, which may answer after the test has given up on it.
    std::shared_ptr<HandOff> g_handOff;
    // The timer tick and the device's receive hand off once armed, when the shutdown has begun.
    std::atomic<bool> g_handOffArmed{false};
    std::atomic<bool> g_handOffInside{false};

    void handOffStopAndWait()
    {
        std::shared_ptr<HandOff> h = g_handOff;
        const auto made = std::chrono::steady_clock::now();
        std::thread([h, made] {
            const int rc = sonvekStop();
            std::lock_guard<std::mutex> g(h->m);
            h->answer = rc;
            h->answered = true;
            h->answeredAfter =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - made);
            h->cv.notify_all();
        }).detach();
        std::unique_lock<std::mutex> g(h->m);
        h->made = true;
        h->waitedInCallback = h->cv.wait_for(g, HAND_OFF_WAIT, [h] { return h->answered; });
    }

    void stopOnAnotherThreadAndWait(const char*)
    {
        handOffStopAndWait();
    }

    // Armed, the callback keeps its thread (which the shutdown's stop of the engine waits for) until
    // the shutdown has begun to stop the engine, then hands off.
    bool handOffOnceArmed()
    {
        if (!g_handOffArmed.exchange(false))
            return false;
        g_handOffInside.store(true);
        eventually([] { return g_globalVars->runState.load() == rsStopping; });
        handOffStopAndWait();
        return true;
    }

    void handOffOnTick(uint32_t, uint64_t)
    {
        handOffOnceArmed();
    }

    int handOffOnReceive(int16_t, SonvekNetworkDeviceCtlOp_t op, const char*, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                         uintptr_t)
    {
        if (op == enetRecv && !handOffOnceArmed())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));   // nothing arrives
        return 0;
    }

    // An application speaker: its first control call once armed (the shutdown closing it on the
    // engine's queue) hands off.
    std::atomic<int> g_speakerInstances{0};
    int handOffOnAudioCtl(int16_t, int16_t, SonvekAudioDeviceCtlOp_t op, uintptr_t)
    {
        if (op == eadCreateInstance)
        {
            g_speakerInstances.fetch_add(1);
            return 1;
        }
        if (g_handOffArmed.exchange(false))
            handOffStopAndWait();
        return 0;
    }

    const char* AUDIO_GROUP_ID = "{6f2a8c4e-1d3b-4a5f-9e7c-3b5d7f9a1c2e}";
}

// A shutdown met by a callback that hands a stop to a thread of the host and waits for it (the
// stopped event it raises; the timer's tick, a network device's receive and an audio device's control,
// on the threads its stop of the engine waits for): the stop answers that the engine is going away,
// with one line, within a second, so the callback returns and the shutdown ends without waiting out
// the hand-off.
void HostLifePatternTest::stopHandedOffDuringAShutdown(HandOffPlace where)
{
    {
        g_handOff = std::make_shared<HandOff>();
        g_handOffArmed.store(false);
        g_handOffInside.store(false);
        HookLog::get().clear();
        sonvekSetLoggingOutputOverride(hook);
        SonvekEvents_t events = _events;
        if (where == HandOffPlace::stoppedEvent)
            events.PFN_SONVEK_ENGINE_STOPPED = stopOnAnotherThreadAndWait;
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterEventCallbacks(&events));
        startApi();
        if (where == HandOffPlace::timerTick)
        {
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterForHighResolutionTimerNative(20, handOffOnTick));
        }
        if (where == HandOffPlace::deviceReceive)
        {
            ASSERT_GT(sonvekNetworkDeviceRegister(R"({"name":"reentry-radio"})", handOffOnReceive), 0);
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateGroup(DEVICE_GROUP.c_str()));
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekJoinGroup(DEVICE_GROUP_ID));
        }
        if (where == HandOffPlace::audioDeviceControl)
        {
            g_speakerInstances.store(0);
            const int16_t speaker =
                sonvekAudioDeviceRegister(R"({"samplingRate":16000,"channels":1,"direction":2,"name":"reentry speaker"})",
                                          handOffOnAudioCtl);
            ASSERT_GT(speaker, 0);
            const std::string group = std::string(R"({"id":")") + AUDIO_GROUP_ID +
                                      R"(","type":1,"name":"speaker group","txAudio":{"encoder":1},"audio":{"enabled":true,"outputId":)" +
                                      std::to_string(speaker) +
                                      R"(},"rx":{"address":"239.42.42.47","port":42047},"tx":{"address":"239.42.42.47","port":42047}})";
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateGroup(group.c_str()));
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekJoinGroup(AUDIO_GROUP_ID));
            ASSERT_TRUE(eventually([] { return g_speakerInstances.load() > 0; })) << "the group opened the speaker";
            // The shutdown closes the speaker on the engine's queue.
            g_handOffArmed.store(true);
        }
        else if (where != HandOffPlace::stoppedEvent)
        {
            g_handOffArmed.store(true);
            ASSERT_TRUE(eventually([] { return g_handOffInside.load(); }));
        }

        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        {
            HandOff& handOff = *g_handOff;
            std::lock_guard<std::mutex> g(handOff.m);
            ASSERT_TRUE(handOff.made);
            EXPECT_TRUE(handOff.waitedInCallback)
                << "the stop handed off answered within the callback's wait; the shutdown took " << took.count() << " ms";
            EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, handOff.answer);
            EXPECT_LT(handOff.answeredAfter.count(), PROMPTLY_MS) << "ms from the hand-off to the answer";
            EXPECT_LT(took.count(), std::chrono::milliseconds(HAND_OFF_WAIT).count())
                << "ms of the shutdown: it waited out the hand-off";
            if (where != HandOffPlace::deviceReceive)
            {
                // The receive may rightly take its time-out first.
                EXPECT_LT(took.count(), PROMPTLY_MS) << "ms of the shutdown";
            }
            std::printf("shutdown with a waited hand-off in %s took %lld ms, the stop answered after %lld ms\n", placeName(where),
                        static_cast<long long>(took.count()), static_cast<long long>(handOff.answeredAfter.count()));
        }
        EXPECT_EQ(1u, hookCount("sonvekStop: a shutdown is in progress"));
        if (where == HandOffPlace::timerTick)
        {
            // The registration outlives the engine; the next one takes it back.
            startApi();
            EXPECT_EQ(SONVEK_RESULT_OK, sonvekUnregisterFromHighResolutionTimerNative());
            EXPECT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
        }
        sonvekSetLoggingOutputOverride(nullptr);
    }
}

namespace
{
    // Every callback the host receives, in arrival order: events and log lines alike.
    std::atomic<int> g_callbacksReceived{0};
    std::atomic<int> g_stoppedReceived{0};
    std::atomic<int> g_stoppedBusyMs{0};   // how long the stopped event keeps its thread busy

    void countLine(int level, const char* tag, const char* message)
    {
        g_callbacksReceived.fetch_add(1);
        hook(level, tag, message);
    }

    void countStopped(const char*)
    {
        const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_stoppedBusyMs.load());
        while (std::chrono::steady_clock::now() < busyUntil)
        {
        }
        g_callbacksReceived.fetch_add(1);
        g_stoppedReceived.fetch_add(1);
    }

    struct Woken
    {
        std::mutex m;
        std::condition_variable cv;
        bool stopped = false;
    };
    std::shared_ptr<Woken> g_woken;

    // The stopped event only wakes a thread of the host's and returns.
    void wakeOnStopped(const char*)
    {
        std::shared_ptr<Woken> w = g_woken;
        std::lock_guard<std::mutex> g(w->m);
        w->stopped = true;
        w->cv.notify_all();
    }
}

// Two host threads end the engine 1 ms apart (a signal thread and a main loop): the one that meets
// the other's shutdown waits for it, so both return once the engine is gone, after the stopped event
// and the last log line have reached the host, and nothing reaches it afterwards; also when the
// stopped event keeps its thread busy for half a second (working, not waiting for anything).
void HostLifePatternTest::twoShutdownsOneMillisecondApart()
{
    SonvekEvents_t events = _events;
    events.PFN_SONVEK_ENGINE_STOPPED = countStopped;
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterEventCallbacks(&events));
    for (int round = 0; round < 4; round++)
    {
        SCOPED_TRACE(round);
        g_stoppedBusyMs.store(round == 3 ? 500 : 0);
        sonvekSetLoggingOutputOverride(countLine);
        startApi();
        g_stoppedReceived.store(0);
        struct Ending
        {
            int answer = 1;
            int callbacksAtReturn = -1;
            int stoppedAtReturn = -1;
        };
        Ending first, second;
        auto end = [](Ending* e) {
            e->answer = sonvekShutdown();
            e->callbacksAtReturn = g_callbacksReceived.load();
            e->stoppedAtReturn = g_stoppedReceived.load();
        };
        std::thread a(end, &first);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::thread b(end, &second);
        a.join();
        b.join();
        // Anything still on its way would come within this.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int callbacks = g_callbacksReceived.load();
        EXPECT_EQ(SONVEK_RESULT_OK, std::max(first.answer, second.answer));
        EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, std::min(first.answer, second.answer));
        for (const Ending* e : {&first, &second})
        {
            EXPECT_EQ(1, e->stoppedAtReturn) << "the shutdown answering " << e->answer << " returned before the stopped event";
            EXPECT_EQ(callbacks, e->callbacksAtReturn)
                << "the shutdown answering " << e->answer << " returned before the last callback";
        }
        EXPECT_FALSE(SonvekApi::isInitialized());
        sonvekSetLoggingOutputOverride(nullptr);
    }
}

// A host thread woken by the stopped event of a shutdown initializes the engine again: the call waits
// for the shutdown and then makes a new engine.
void HostLifePatternTest::initializeFromTheStoppedEventsThread()
{
    g_woken = std::make_shared<Woken>();
    SonvekEvents_t events = _events;
    events.PFN_SONVEK_ENGINE_STOPPED = wakeOnStopped;
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterEventCallbacks(&events));
    startApi();

    int initialized = 1;
    std::thread host([this, &initialized, w = g_woken] {
        {
            std::unique_lock<std::mutex> g(w->m);
            if (!w->cv.wait_for(g, std::chrono::milliseconds(EVENT_WAIT_MS), [&w] { return w->stopped; }))
                return;
        }
        initialized = sonvekInitialize(_policy.c_str(), IDENTITY, _dir.c_str());
    });
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
    host.join();
    EXPECT_EQ(SONVEK_RESULT_OK, initialized);
    EXPECT_TRUE(SonvekApi::isInitialized());
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekStart());
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
}

// Initialize made on two threads at once makes one engine: the other call answers that the library
// is initialized, and one shutdown takes it all down.
void HostLifePatternTest::twoInitializesAtOnce()
{
    const std::string policy = _policy;
    for (int round = 0; round < 8; round++)
    {
        SCOPED_TRACE(round);
        std::atomic<int> ready{0};
        int rcA = 1, rcB = 1;
        auto initialize = [&](int* rc) {
            ready.fetch_add(1);
            while (ready.load() < 2)
                std::this_thread::yield();
            *rc = sonvekInitialize(policy.c_str(), IDENTITY, _dir.c_str());
        };
        std::thread a(initialize, &rcA), b(initialize, &rcB);
        a.join();
        b.join();
        EXPECT_EQ(SONVEK_RESULT_ALREADY_INITIALIZED, std::min(rcA, rcB));
        EXPECT_EQ(SONVEK_RESULT_OK, std::max(rcA, rcB));
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
        EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, sonvekShutdown());
    }
}
namespace
{
    // The hold of the loader's lock: the holder library's unload waits here until it is let go.
    struct LoaderLockHold
    {
        std::mutex m;
        std::condition_variable cv;
        bool held = false;
        bool release = false;
    };
    LoaderLockHold g_loaderLockHold;

    void holdTheLoadersLock()
    {
        std::unique_lock<std::mutex> g(g_loaderLockHold.m);
        g_loaderLockHold.held = true;
        g_loaderLockHold.cv.notify_all();
        g_loaderLockHold.cv.wait(g, [] { return g_loaderLockHold.release; });
    }
}

// While another thread holds the loader's lock (its dlclose of a library waits in that library's
// unload, as a host's dlclose of this one waits for a shutdown), a shutdown of an engine that loaded an
// external codec module ends: nothing of the engine's stop opens or closes a library.
void HostLifePatternTest::shutdownWhileTheLoadersLockIsHeld()
{
    nlohmann::json policy = nlohmann::json::parse(_policy);
    policy["externalCodecs"] = {{{"name", "test codec"}, {"file", SV_TEST_CODEC_MODULE}}};
    sonvekSetLoggingOutputOverride(hook);
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekInitialize(policy.dump().c_str(), IDENTITY, _dir.c_str()));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekStart());
    ASSERT_TRUE(eventually([] { return hookCount(std::string("loaded module '") + SV_TEST_CODEC_MODULE) == 1; }))
        << "the engine loaded the codec module";

    void* holder = dlopen(SV_TEST_LOADER_LOCK_HOLDER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, holder) << dlerror();
    void* hookAddress = dlsym(holder, "loaderLockHeld");
    ASSERT_NE(nullptr, hookAddress);
    *static_cast<void (**)()>(hookAddress) = holdTheLoadersLock;
    std::thread closing([holder] { dlclose(holder); });
    {
        std::unique_lock<std::mutex> g(g_loaderLockHold.m);
        ASSERT_TRUE(g_loaderLockHold.cv.wait_for(g, std::chrono::seconds(10), [] { return g_loaderLockHold.held; }));
    }

    struct Ended
    {
        std::mutex m;
        std::condition_variable cv;
        bool ended = false;
        int answer = 1;
    };
    auto ended = std::make_shared<Ended>();
    const auto begin = std::chrono::steady_clock::now();
    std::thread shutting([ended] {
        const int rc = sonvekShutdown();
        std::lock_guard<std::mutex> g(ended->m);
        ended->answer = rc;
        ended->ended = true;
        ended->cv.notify_all();
    });
    bool endedWhileHeld = false;
    {
        std::unique_lock<std::mutex> g(ended->m);
        endedWhileHeld = ended->cv.wait_for(g, std::chrono::seconds(10), [&ended] { return ended->ended; });
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    {
        std::lock_guard<std::mutex> g(g_loaderLockHold.m);
        g_loaderLockHold.release = true;
        g_loaderLockHold.cv.notify_all();
    }
    closing.join();
    shutting.join();
    EXPECT_TRUE(endedWhileHeld) << "the shutdown waited for the loader's lock (" << took << " ms)";
    EXPECT_EQ(SONVEK_RESULT_OK, ended->answer);
    std::printf("the shutdown ended in %lld ms while the loader's lock was held\n", static_cast<long long>(took));
    sonvekSetLoggingOutputOverride(nullptr);
}

namespace
{
    // The dlclose times a host wrote, in order: those with /proc readable, or those without.
    std::vector<long long> dlcloseTimes(const std::string& out, bool procReadable)
    {
        std::vector<long long> v;
        const std::regex took(procReadable ? "unload_host: dlclose with /proc readable took ([0-9]+) ms"
                                           : "unload_host: dlclose took ([0-9]+) ms");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), took); it != std::sregex_iterator(); ++it)
            v.push_back(std::stoll((*it)[1].str()));
        return v;
    }

    using T = HostLifePatternTest;

    // The lives of the unload-during-shutdown rows: 200, but in the AddressSanitizer build the suite
    // runs on every change, where each life costs a third of a second more of loading and unloading a
    // library ten times the size; there the loader's lock row below holds what those lives hunt.
    const int UNLOAD_LIVES = ADDRESS_SANITIZED ? 60 : 200;

    void unloadLives(T& t, bool withCodecModule)
    {
        const std::string out = t.unloadHost("cycles:" + std::to_string(UNLOAD_LIVES), withCodecModule, 1);
        EXPECT_NE(std::string::npos,
                  out.find("unload_host: " + std::to_string(UNLOAD_LIVES) + " lives unloaded during their shutdown"))
            << out;
    }

    const LifePattern ROWS[] = {
        // The process ends.
        {"ExitOnTheMainThreadWhileTheEngineRuns", "exit(0) on its main thread once the engine has started",
         "status 0: the engine is stopped and shut down before the library's destructors run",
         [](T& t) { t.exitHost("main", "exit_host: exit on the main thread", false); }},
        {"ExitThreeMsIntoAnotherThreadsShutdown",
         "exit(0) on its main thread 3 ms into another thread's sonvekShutdown(), its callbacks on the library's threads",
         "status 0 within 5 s: the shutdown in progress ends first",
         [](T& t) { t.exitHost("shutdown", "exit_host: exit 3 ms into the shutdown", true); }},
        {"ExitThreeMsIntoAShutdownWhoseCallbacksWaitForTheExitingThread",
         "exit(0) on its main thread 3 ms into another thread's sonvekShutdown(), every callback posted to that main "
         "thread and waiting for it",
         "status 0 within 5 s: the exit never waits for a callback that waits for it; the engine is left to the "
         "process's end",
         [](T& t) { t.exitHost("shutdown-marshalled", "exit_host: exit 3 ms into the shutdown", true); }},
        {"ExitInsideTheStartedEvent", "exit(0) inside the engine-started callback",
         "status 0: the engine cannot be stopped there and runs on to the process's end",
         [](T& t) { t.exitHost("started", "exit_host: exit in the started event", false); }},
        {"ExitInsideTheStoppedEventOfAStop", "sonvekStop(), then exit(0) inside the engine-stopped callback",
         "status 0", [](T& t) { t.exitHost("stopped", "exit_host: exit in the stopped event", false); }},
        {"ExitInsideTheStoppedEventOfAShutdown", "sonvekShutdown(), then exit(0) inside the stopped callback it raises",
         "status 0: the shutdown in progress is left to the process's end",
         [](T& t) { t.exitHost("stopped-in-shutdown", "exit_host: exit in the stopped event", false); }},
        {"ExitInsideTheLogHook", "exit(0) inside its log hook", "status 0",
         [](T& t) { t.exitHost("log-hook", "exit_host: exit in the log hook", false); }},
        {"ExitInsideTheTimerTick", "exit(0) inside its timer tick", "status 0",
         [](T& t) { t.exitHost("tick", "exit_host: exit in the timer tick", false); }},
        {"ExitInsideANetworkDeviceReceive", "exit(0) inside a receive of its network device, on the engine's reader",
         "status 0", [](T& t) { t.exitHost("network-device", "exit_host: exit in the network device's receive", false); }},
        {"ExitWhileTheEngineOfALibraryItLoadedRuns",
         "loads the library with dlopen, starts the engine with a codec module, exit(0) without dlclose()",
         "status 0: the engine is stopped and shut down as for a library it linked",
         [](T& t) { t.unloadHost("exit", true, 2, "unload_host: exit while the engine runs"); }},
        {"CleanUpAtExitOfALibraryItLoaded",
         "the same, its clean-up registered with atexit() once the library is loaded",
         "stop answers SONVEK_RESULT_OK, the stopped event comes, shutdown answers SONVEK_RESULT_OK, status 0",
         [](T& t) { t.unloadHost("exit-cleanup", true, 2, "unload_host: clean-up: stop 0, stopped event after "); }},
        {"ExitAtTheThreadLimit",
         "as an unprivileged user under a limit on its processes, makes threads until pthread_create fails, then "
         "exit(1); its own exit handler registered before its first initialize",
         "status 1, and its exit handler runs: nothing of the exit needs a thread",
         [](T& t) { t.exitAtTheThreadLimit(); }},
        {"CleanUpRegisteredBeforeTheFirstInitialize",
         "registers its clean-up with atexit() before its first sonvekInitialize(), then exit(0); the clean-up stops "
         "the engine, waits for the stopped event and shuts it down",
         "stop answers SONVEK_RESULT_OK, the stopped event comes, shutdown answers SONVEK_RESULT_OK, status 0: the "
         "library's own ending runs after the host's",
         [](T& t) {
             t.exitHost("host-cleanup", "exit_host: clean-up: stop 0, stopped event after ", false);
         }},
        {"CxxStaticGuardEndsTheEngine",
         "a C++ host whose static guard object stops the engine in its destructor, waits for the stopped event and "
         "shuts it down; main returns",
         "as above", [](T& t) { t.staticGuardEndsTheEngine(); }},
        {"DaemonWhoseDescriptorTwoIsItsDataFile",
         "a daemon with a log hook closes its standard streams and opens its data file, which takes descriptor 2, "
         "then exit(0) while the engine runs",
         "nothing of the library's is in its data file: no line goes where the host sent none",
         [](T& t) { t.daemonWhoseDescriptorTwoIsItsDataFile(); }},
        {"ChildExitsAfterAFork",
         "forks while the engine runs; the child calls exit(5) (not run under the thread sanitizer, whose runtime "
         "refuses a threaded process's child)",
         "the child ends at once with its own status; the parent's engine still stops and shuts down",
         [](T& t) { t.childEndsAfterAFork("fork-exit", 5); }},
        {"ChildReturnsFromMainAfterAFork", "the same, the child returning 6 from main", "as above",
         [](T& t) { t.childEndsAfterAFork("fork-return", 6); }},
        {"ChildsExecFailsAfterAFork", "the same, the child's exec failing and the child calling exit(127)",
         "as above", [](T& t) { t.childEndsAfterAFork("fork-exec-fails", 127); }},
        {"DaemonsChildExitsLater", "the same, the child running on for 300 ms before it calls exit(7)", "as above",
         [](T& t) { t.childEndsAfterAFork("daemon-child", 7); }},
        {"ExitFromASignalHandlerDuringItsOwnShutdown",
         "its SIGTERM handler calls exit(0); the signal reaches the main thread inside its own sonvekShutdown(), sent from the stopped event's callback that the shutdown waits for",
         "status 0 within 5 s: an exit never waits for a life call of its own thread; the engine is left to the "
         "process's end",
         [](T& t) {
             T::ExitRun run;
             run.where = "signal-in-shutdown";
             run.line = "exit_host: exit from the signal handler";
             run.timed = true;
             // exit() is not async-signal-safe, which the thread sanitizer says of the host's own handler
             // (its exit runs the exit handlers): that is the host's pattern, not the library's.
             if (THREAD_SANITIZED)
                 run.wrapper = "env TSAN_OPTIONS=\"$TSAN_OPTIONS:report_signal_unsafe=0\"";
             t.exitHost(run);
         }},

        // The library is unloaded.
        {"DlcloseWhileTheEngineRuns", "dlclose() while the engine runs, with an external codec module",
         "the unload stops and shuts the engine down itself; the library loads again",
         [](T& t) { t.unloadHost("running", true); }},
        {"DlcloseThreeMsIntoAnotherThreadsShutdown", "dlclose() 3 ms into another thread's sonvekShutdown()",
         "the unload waits for the shutdown, which returns (SONVEK_RESULT_OK, or SONVEK_RESULT_NOT_INITIALIZED when "
         "it had not yet taken its turn); the library loads again",
         [](T& t) { t.unloadHost("shutdown", true); }},
        {"DlcloseOnceTheShutdownsStoppedEventCame", "dlclose() as soon as the shutdown's stopped event has come",
         "the unload waits for the shutdown, which answers SONVEK_RESULT_OK: the event shows it in progress; the "
         "library loads again",
         [](T& t) { t.unloadHost("shutdown-stopped", true); }},
        {"DlcloseWithAnInitializeWaitingBehindTheShutdown",
         "dlclose() while a third thread's sonvekInitialize() waits behind another's shutdown",
         "the initialize answers SONVEK_RESULT_NOT_INITIALIZED or makes an engine the unload takes down",
         [](T& t) { t.unloadHost("shutdown-initialize", true); }},
        {"DlcloseZeroToThreeMsIntoShutdownsLifeAfterLife",
         "dlclose() 0 to 3 ms into another thread's sonvekShutdown(), 200 lives (60 with AddressSanitizer)",
         "no unload stalls; each shutdown returns, SONVEK_RESULT_OK or, when the unload took the turn before it, "
         "SONVEK_RESULT_NOT_INITIALIZED; the library loads again; no sanitizer speaks",
         [](T& t) { unloadLives(t, false); }},
        {"DlcloseZeroToThreeMsIntoShutdownsLifeAfterLifeWithACodecModule",
         "the same with an external codec module, which the engine's stop lets go while the host's dlclose holds "
         "the loader's lock",
         "as above: no module is closed inside a life call an unload may wait for",
         [](T& t) { unloadLives(t, true); }},
        {"CodecModuleReplacedOnDiskBetweenLives",
         "one load of the library, three engine lives with one codec module; between them its file is overwritten in "
         "place (as cp does), then renamed over (as a package manager does)",
         "each life runs the module's file as it is then",
         [](T& t) { t.moduleReplacedBetweenLives(); }},
        {"HundredLivesWithOneCodecModule", "100 engine lives with one codec module in one load of the library",
         "the mappings of the module and of files, and the memory in use, stay flat",
         [](T& t) { t.livesWithOneModuleLeaveMemoryAndMappingsFlat(); }},
        {"ShutdownWhileTheLoadersLockIsHeld",
         "sonvekShutdown() of an engine with an external codec module while another thread holds the loader's lock "
         "(its dlclose waits in a library's unload)",
         "the shutdown ends: the engine's stop lets its modules go without closing their libraries",
         [](T& t) { t.shutdownWhileTheLoadersLockIsHeld(); }},
        {"DlcloseTwoMsAfterARefusedInitializeWhoseFreeIsHeld",
         "dlclose() 2 ms into the free() of a sonvekInitialize() it refuses, that free() held 200 ms",
         "no crash: the unload waits until the call has freed what it holds",
         [](T& t) {
             const std::string out = t.unloadHost("refused-initialize", true);
             std::smatch held;
             ASSERT_TRUE(std::regex_search(out, held, std::regex("unload_host: ([0-9]+) frees held"))) << out;
             EXPECT_GE(std::stoi(held[1].str()), 1) << "the host held no free:\n" << out;
         }},
        {"DlcloseWithProcHidden",
         "dlclose() without a readable /proc, its life calls made on a long-lived thread that then waits",
         "each dlclose ends within 50 ms (in a sanitizer's build, whose dlclose takes longer by itself and "
         "varies several-fold with the machine's load: the fastest within 500 ms of the fastest with /proc "
         "readable, where an unload that waited its second takes a second more every time)",
         [](T& t) {
             const std::string out = t.unloadHost("proc-hidden", true);
             std::vector<long long> readable = dlcloseTimes(out, true);
             std::vector<long long> hidden = dlcloseTimes(out, false);
             ASSERT_EQ(3u, readable.size()) << out;
             ASSERT_EQ(5u, hidden.size()) << out;
             if (std::string(SV_HOST_SANITIZE).empty())
             {
                 for (long long ms : hidden)
                     EXPECT_LT(ms, 50) << "ms of a dlclose\n" << out;
                 return;
             }
             // Load only ever adds time, so the fastest of each is the one nearest the dlclose's own cost.
             const long long fastestReadable = *std::min_element(readable.begin(), readable.end());
             const long long fastestHidden = *std::min_element(hidden.begin(), hidden.end());
             EXPECT_LT(fastestHidden, fastestReadable + 500) << "ms of the fastest dlclose\n" << out;
         }},

        // Callbacks and threads of the host meet a shutdown.
        {"TwoShutdownsOneMillisecondApart", "sonvekShutdown() on two threads 1 ms apart",
         "both return once the engine is gone, after the stopped event and the last callback; nothing comes after",
         [](T& t) { t.twoShutdownsOneMillisecondApart(); }},
        {"InitializeFromTheStoppedEventsThread",
         "sonvekInitialize() from a thread the shutdown's stopped event woke",
         "the initialize waits for the shutdown and makes a new engine",
         [](T& t) { t.initializeFromTheStoppedEventsThread(); }},
        {"StopHandedOffByTheStoppedEvent",
         "the stopped event hands sonvekStop() to a thread of the host and waits for it",
         "the stop answers SONVEK_RESULT_NOT_INITIALIZED at once; the shutdown ends within a second",
         [](T& t) { t.stopHandedOffDuringAShutdown(HandOffPlace::stoppedEvent); }},
        {"StopHandedOffByTheTimerTick", "the timer's tick does the same", "as above",
         [](T& t) { t.stopHandedOffDuringAShutdown(HandOffPlace::timerTick); }},
        {"StopHandedOffByANetworkDeviceReceive", "a network device's receive does the same",
         "as above, once the receive's own time-out has passed",
         [](T& t) { t.stopHandedOffDuringAShutdown(HandOffPlace::deviceReceive); }},
        {"StopHandedOffByAnAudioDeviceControl", "an audio device's control call does the same", "as above",
         [](T& t) { t.stopHandedOffDuringAShutdown(HandOffPlace::audioDeviceControl); }},
        {"LifeCallsInsideCallbacks", "every life call inside an event callback and inside the timer's tick",
         "each answers SONVEK_RESULT_GENERAL_FAILURE at once and changes nothing",
         [](T& t) { t.lifeCallsFromCallbacks(); }},
        {"LifeCallsInsideANetworkDeviceReceive", "every life call inside a network device's receive",
         "each answers SONVEK_RESULT_GENERAL_FAILURE at once with one line; the engine runs on",
         [](T& t) { t.lifeCallsInsideANetworkDeviceReceive(); }},
        {"TwoInitializesAtOnce", "sonvekInitialize() on two threads at once",
         "one engine: the other answers SONVEK_RESULT_ALREADY_INITIALIZED",
         [](T& t) { t.twoInitializesAtOnce(); }},

#ifdef SV_JAVA_LIFE_PATTERN_COMMAND
        // The same patterns through the Java binding, where they exist (a VM unloads no library whose
        // native is running, and ends its process on its own terms).
        {"JavaTwoShutdownsOneMillisecondApart", "two Java threads call sonvekShutdown 1 ms apart", "as in C",
         [](T& t) { t.javaHost("concurrentShutdownsBothReturnOnceTheEngineIsGone"); }},
        {"JavaStopHandedOffByTheStoppedEvent", "onEngineStopped hands sonvekStop to a Java thread and waits",
         "as in C, with the one warning",
         [](T& t) {
             t.javaHost("stopHandedOffDuringAShutdownAnswersAtOnce",
                        "W/====SonvekInterface====: Java_com_quilmar_sonvek_engine_Engine_sonvekStop: a shutdown is in "
                        "progress");
         }},
        {"JavaInitializeFromTheStoppedEventsThread", "a Java thread woken by onEngineStopped calls sonvekInitialize",
         "as in C", [](T& t) { t.javaHost("initializeFromAThreadWokenByTheStoppedEventInitializes"); }},
#endif
    };
}

TEST_P(HostLifePatternTest, HoldsWhatTheHostReliesOn)
{
    const LifePattern& row = GetParam();
    SCOPED_TRACE(std::string("the host: ") + row.hostDoes + "; it may rely on: " + row.hostMayRelyOn);
    row.run(*this);
}

INSTANTIATE_TEST_SUITE_P(EveryWayAHostEndsTheEngine, HostLifePatternTest, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<LifePattern>& info) { return std::string(info.param.name); });
