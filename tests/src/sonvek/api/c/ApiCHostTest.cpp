#include "CHostSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace CHostTest;

// A plain C99 host built against the installed tree, with nothing but the public C headers and
// pkg-config's flags: start, stop, start, stop, shutdown, initialise, start, stop, shutdown, each
// start giving one started and each stop one stopped callback, on a thread that is not the host's.
TEST(ApiCHost, PlainCHostDrivesTheEngineFromTheInstalledTree)
{
    char tmpl[] = "/tmp/sv_c_host_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    int status = -1;

    ASSERT_EQ("", buildHost(dir)) << "the host builds and compiles without a warning";
    ASSERT_EQ("", makeCertificate(dir, "c-host"));

    nlohmann::json policy = certificatePolicy(dir, dir + "/data", "lo");
    policy["database"] = {{"type", 2}, {"fixedFileName", dir + "/engine.db"}};
    writeFile(dir + "/policy.json", policy.dump());
    writeFile(dir + "/identity.json", R"({"nodeId":"{0b6c0d5e-2f1a-4b3c-9d8e-7f6a5b4c3d2e}","userId":"c-host"})");

    // The host's own environment: no flags of the test's, and the database left on.
    std::string out = run("cd '" + dir + "' && env -u SONVEK_DISABLE_DATABASE ./c_host policy.json identity.json '" + dir +
                              "/tmp' events.jsonl",
                          &status);
    EXPECT_EQ(0, status) << out;
    out = run("python3 '" SV_C_HOST_CHECK "' '" + dir + "/events.jsonl'", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0, run("test -s '" + dir + "/engine.db'", &status).size() * 0 + status) << "the database file was used";

    if (!HasFailure())
        commandOutput("rm -rf '" + dir + "'");
}

// A host that ends its process with exit(0) while the engine runs: inside the engine-started event,
// inside the stopped event of a stop and of a shutdown, inside its log hook, its timer tick and the
// receive of a network device the engine reads on a thread of its own (everywhere the library's unload
// runs on one of the library's threads and cannot stop the engine), and on its main thread (where the
// unload stops the engine first). Each ends with status 0 and without a sanitizer's report; each is run
// twice, as a race may pass once.
TEST(ApiCHostExit, ExitInsideAnEventOrOnTheMainThreadEndsTheProcessCleanly)
{
    char tmpl[] = "/tmp/sv_c_exit_host_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    ASSERT_EQ("", buildHost(dir, SV_C_EXIT_HOST_SOURCE, "exit_host")) << "the host builds without a warning";
    ASSERT_EQ("", makeCertificate(dir, "exit-host"));

    nlohmann::json policy = certificatePolicy(dir, dir + "/data", "lo");
    // Housekeeping every 20 ms: the engine's own queue is busy while the process ends.
    policy["internals"]["housekeeperIntervalMs"] = 20;
    writeFile(dir + "/policy.json", policy.dump());
    writeFile(dir + "/identity.json", R"({"nodeId":"{6d0e5a1c-3b2f-4c8d-9e7a-1f2b3c4d5e6f}","userId":"exit-host"})");

    struct Case
    {
        const char* where;
        const char* line;
    };
    const Case cases[] = {
        {"started", "exit_host: exit in the started event"},
        {"stopped", "exit_host: exit in the stopped event"},
        {"stopped-in-shutdown", "exit_host: exit in the stopped event"},
        {"main", "exit_host: exit on the main thread"},
        {"log-hook", "exit_host: exit in the log hook"},
        {"tick", "exit_host: exit in the timer tick"},
        {"network-device", "exit_host: exit in the network device's receive"},
    };
    for (const Case& c : cases)
    {
        for (int runNumber = 1; runNumber <= 2; runNumber++)
        {
            SCOPED_TRACE(std::string(c.where) + ", run " + std::to_string(runNumber));
            int status = -1;
            const std::string out = run("cd '" + dir + "' && SONVEK_LOG_LEVEL=2 timeout 120 ./exit_host " + c.where +
                                            " policy.json identity.json '" + dir + "/tmp'",
                                        &status);
            EXPECT_EQ(0, status) << out;
            EXPECT_NE(std::string::npos, out.find(c.line)) << out;
            for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error"})
                EXPECT_EQ(std::string::npos, out.find(report)) << out;
        }
    }
    if (!HasFailure())
        commandOutput("rm -rf '" + dir + "'");
}

// A host that loads the library with dlopen and unloads it with dlclose on its main thread while an
// engine with a group joined and an external codec module loaded runs, or while another of its threads
// is inside sonvekShutdown(): 3 ms into the call, as soon as its stopped event has come, or with a
// third thread's sonvekInitialize() waiting behind it. The unload stops the engine itself or waits for
// the shutdown, then takes the library down (the module's library stays mapped: closing it would wait
// for the loader's lock, which dlclose holds); the shutdown answers SONVEK_RESULT_OK, and the library
// loads again for a second life. Each ends with status 0 and without a sanitizer's report; each is run
// twice, as a race may pass once.
TEST(ApiCHostUnload, DlcloseDuringAnotherThreadsShutdownWaitsForIt)
{
    char tmpl[] = "/tmp/sv_c_unload_host_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    ASSERT_EQ("", buildHost(dir, SV_C_UNLOAD_HOST_SOURCE, "unload_host", Link::dlopen))
        << "the host builds without a warning";
    ASSERT_EQ("", makeCertificate(dir, "unload-host"));
    nlohmann::json policy = certificatePolicy(dir, dir + "/data", "lo");
    policy["externalCodecs"] = {{{"name", "test codec"}, {"file", SV_TEST_CODEC_MODULE}}};
    writeFile(dir + "/policy.json", policy.dump());
    writeFile(dir + "/identity.json", R"({"nodeId":"{8e4f1a2b-6c3d-4e5f-9a0b-1c2d3e4f5a6b}","userId":"unload-host"})");

    for (const char* mode : {"running", "shutdown", "shutdown-stopped", "shutdown-initialize"})
    {
        for (int runNumber = 1; runNumber <= 2; runNumber++)
        {
            SCOPED_TRACE(std::string(mode) + ", run " + std::to_string(runNumber));
            int status = -1;
            const std::string out = run("cd '" + dir + "' && SONVEK_LOG_LEVEL=2 timeout 120 ./unload_host '" + dir +
                                            "/prefix/lib/libsonvekbridged.so' " + mode + " policy.json identity.json '" +
                                            dir + "/tmp'",
                                        &status);
            EXPECT_EQ(0, status) << out;
            EXPECT_NE(std::string::npos, out.find("unload_host: loaded again, and unloaded")) << out;
            for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error"})
                EXPECT_EQ(std::string::npos, out.find(report)) << out;
        }
    }
    if (!HasFailure())
        commandOutput("rm -rf '" + dir + "'");
}
