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
