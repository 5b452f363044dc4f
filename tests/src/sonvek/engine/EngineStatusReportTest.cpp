/*
 * Runs an engine with a periodic status report switched on and judges it from outside, by the file
 * it leaves, the effect of the command run on it and the log. Each test starts the engine through
 * one shared helper, polls until a file or log line appears, and stops the engine before examining
 * the results, so that no later report can replace a file between two reads. File names and
 * commands cross two syntaxes on the way, JSON in the policy and the shell in the checks, and each
 * has its own quoting helper.
 */
#include "EngineLifeTestSupport.h"

#include <sys/stat.h>

using namespace EngineTest;
using namespace EngineLifeTest;

namespace
{
    // A JSON string of the text (the tests' paths hold quotes).
    std::string jsonText(const std::string& s)
    {
        // Only quotes and backslashes are escaped, so the text must hold no control characters:
        // a"b becomes "a\"b".
        std::string out = "\"";
        for (char c : s)
        {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        return out + "\"";
    }

    std::string shellQuoted(const std::string& s)
    {
        // Nothing is special inside single quotes except the quote itself, which closes the
        // string, adds an escaped quote and reopens it: b'c becomes 'b'\''c'.
        std::string out = "'";
        for (char c : s)
            out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }

    class EngineStatusReportTest : public EngineFixture
    {
    protected:
        void startWithReport(const std::string& fileName, const std::string& runCmd, int intervalSecs = 0,
                             bool details = false)
        {
            // The fragment has no outer braces because it is spliced in as members of a larger
            // policy object.
            const std::string report = R"("statusReport":{"enabled":true,"intervalSecs":)" +
                                       std::to_string(intervalSecs) + R"(,"fileName":)" + jsonText(fileName) +
                                       R"(,"runCmd":)" + jsonText(runCmd) + R"(,"includeMemoryDetail":)" +
                                       (details ? "true" : "false") + R"(,"includeTaskQueueDetail":)" +
                                       (details ? "true" : "false") + "}";
            ASSERT_TRUE(engine->setPolicy(
                lifePolicy(dir.path(), report + R"(,"internals":{"housekeeperIntervalMs":20,"watchdog":{"enabled":false}})")
                    .c_str()));
            ASSERT_TRUE(engine->start());
        }
    };
}

TEST_F(EngineStatusReportTest, ReportHasItsMembersInKeyOrderAndTheCommandCopiesIt)
{
    const std::string fn = dir.path() + "/status.json";
    const std::string copy = dir.path() + "/copy.json";
    startWithReport(fn, "cp ${fn} " + copy, 1, true);

    ASSERT_TRUE(eventually([&] { return access(copy.c_str(), F_OK) == 0; }));
    engine->stop();

    // The copy was taken of a whole report, after it had been put in place.
    EXPECT_EQ(readFile(fn), readFile(copy));
    const std::string check = std::string(SV_TEST_SOURCE_DIR) + "/status_report_check.py";
    EXPECT_EQ("ok\n", commandOutput("python3 " + shellQuoted(check) + " " + shellQuoted(fn) + " 1 2>&1"));
    EXPECT_EQ("ok\n", commandOutput("python3 " + shellQuoted(check) + " " + shellQuoted(copy) + " 1 2>&1"));

    struct stat st;
    ASSERT_EQ(0, stat(fn.c_str(), &st));
    // The mask drops the file type bits, leaving only the permissions: 0100644 becomes 0644.
    EXPECT_EQ(0644u, st.st_mode & 0777);
    // No temporary file is left beside it.
    EXPECT_EQ("copy.json\nstatus.json\n", commandOutput("ls -A " + shellQuoted(dir.path()) + " | grep -v '^tl$\\|timelines\\|sqlite'"));
}

TEST_F(EngineStatusReportTest, WithoutDetailsTheReportHasSixMembers)
{
    const std::string fn = dir.path() + "/plain.json";
    startWithReport(fn, "");
    ASSERT_TRUE(eventually([&] { return access(fn.c_str(), F_OK) == 0; }));
    engine->stop();
    // Python keeps the members in file order, so the joined keys check their order as well as
    // which ones are present.
    const std::string keys = commandOutput("python3 -c 'import json,sys; print(\",\".join(json.load(open(sys.argv[1]))))' " +
                                shellQuoted(fn));
    EXPECT_EQ("nodeId,systemCpuLoad,ts,tsNext,uptime,version\n", keys);
}

TEST_F(EngineStatusReportTest, UnwritablePathLogsAndRunsNoCommand)
{
    const std::string ran = dir.path() + "/ran";
    startWithReport(dir.path() + "/missing/status.json", "touch " + ran);
    // Waiting for three failures shows that one failed write does not end the reporting.
    EXPECT_TRUE(eventually([&] { return log.count("failed to write status report to '" + dir.path() + "/missing/status.json'") >= 3; }));
    engine->stop();
    EXPECT_NE(0, access(ran.c_str(), F_OK));
    EXPECT_FALSE(log.contains("launching"));
}

TEST_F(EngineStatusReportTest, HostileFileNameIsCopiedAsANameAndRunsNothing)
{
    // What the name would create if it ran, in the command's working directory (a name holds no '/').
    const std::string pwned = "sv-status-report-pwned";
    // A file left by an earlier run would make the final check fail.
    unlink(pwned.c_str());
    const std::string fn = dir.path() + "/a b'c\"d$(touch " + pwned + ")`touch " + pwned + "`$@{HOME}.json";
    struct Case
    {
        const char* what;
        std::string runCmd;
    };
    const Case cases[] = {
        {"bare", "cp ${fn} " + dir.path() + "/copy1"},
        {"double quotes", "cp \"${fn}\" \"" + dir.path() + "/copy2\""},
        {"single quotes", "cp '${fn}' '" + dir.path() + "/copy3'"},
        {"environment placeholder beside it", "cp ${fn} \"$@{SV_STATUS_TEST_DEST}\""},
    };
    setenv("SV_STATUS_TEST_DEST", (dir.path() + "/copy4").c_str(), 1);

    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        n++;
        // The number follows the order of the cases, so the third row must write copy3.
        const std::string copy = dir.path() + "/copy" + std::to_string(n);
        startWithReport(fn, c.runCmd);
        // The report itself may remain from the previous case, so only the new copy proves that
        // this command ran.
        EXPECT_TRUE(eventually([&] { return access(copy.c_str(), F_OK) == 0; }));
        engine->stop();
        EXPECT_EQ(readFile(fn), readFile(copy));
        // Two empty results would also compare equal.
        EXPECT_FALSE(readFile(fn).empty());
    }
    unsetenv("SV_STATUS_TEST_DEST");
    EXPECT_NE(0, access(pwned.c_str(), F_OK));
    EXPECT_FALSE(log.contains("failed to write status report"));
}
