#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace
{
    std::string run(const std::string& cmd, int* status)
    {
        return commandOutputStatus(cmd + " 2>&1", status);
    }

    void writeFile(const std::string& fn, const std::string& text)
    {
        std::ofstream f(fn);
        f << text;
    }
}

// A plain C99 host built against the installed tree, with nothing but the public C headers and
// pkg-config's flags: start, stop, start, stop, shutdown, initialise, start, stop, shutdown, each
// start giving one started and each stop one stopped callback, on a thread that is not the host's.
TEST(ApiCHost, PlainCHostDrivesTheEngineFromTheInstalledTree)
{
    char tmpl[] = "/tmp/sv_c_host_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    int status = -1;

    std::string out = run("cmake --install '" SV_BUILD_DIR "' --prefix '" + dir + "/prefix'", &status);
    ASSERT_EQ(0, status) << out;

    out = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=c-host "
              "-keyout '" + dir + "/key.pem' -out '" + dir + "/cert.pem'",
              &status);
    ASSERT_EQ(0, status) << out;

    writeFile(dir + "/policy.json",
              R"({"security":{"certificate":{"certificate":"@file://)" + dir + R"(/cert.pem","key":"@file://)" + dir +
                  R"(/key.pem"}},"dataDirectory":")" + dir + R"(/data","networking":{"defaultNic":"lo"},)" +
                  R"("database":{"type":2,"fixedFileName":")" + dir + R"(/engine.db"},)" +
                  R"("internals":{"watchdog":{"enabled":false}}})");
    writeFile(dir + "/identity.json", R"({"nodeId":"{0b6c0d5e-2f1a-4b3c-9d8e-7f6a5b4c3d2e}","userId":"c-host"})");

    std::string pc = "PKG_CONFIG_PATH='" + dir + "/prefix/lib/pkgconfig' pkg-config --cflags --libs sonvekbridged";
    std::string flags = run(pc, &status);
    ASSERT_EQ(0, status) << flags;
    while (!flags.empty() && (flags.back() == '\n' || flags.back() == ' '))
        flags.pop_back();
    std::string compile = "gcc -std=c99 -Wall -pedantic " SV_HOST_SANITIZE " '" SV_C_HOST_SOURCE "' -o '" + dir +
                          "/c_host' " + flags;
    out = run(compile, &status);
    ASSERT_EQ(0, status) << compile << "\n" << out;
    EXPECT_EQ("", out) << "the host compiles without a warning";

    // The host's own environment: no flags of the test's, and the database left on.
    out = run("cd '" + dir + "' && env -u SONVEK_DISABLE_DATABASE ./c_host policy.json identity.json '" + dir +
                  "/tmp' events.jsonl",
              &status);
    EXPECT_EQ(0, status) << out;
    out = run("python3 '" SV_C_HOST_CHECK "' '" + dir + "/events.jsonl'", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0, run("test -s '" + dir + "/engine.db'", &status).size() * 0 + status) << "the database file was used";

    if (!HasFailure())
        commandOutput("rm -rf '" + dir + "'");
}
