// The logging environment and the command line as startProduct reads them: what each takes effect
// on, in which order, and what is refused.
#include "BridgeEntry.h"
#include "CapturingLogger.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
    // Runs BridgeEntry::applyEnvironmentAndCommandLine on chosen environment values and arguments,
    // then checks what it leaves in the logger, the g_ globals, the CommandLine_t and the argument
    // texts. Every case goes through read(), which resets the logger, sets or clears the two
    // variables, builds an argv and returns a Reading. The globals are not in the Reading: they
    // are shared state that the next read() changes, so a test has to check them first. The
    // argument texts come back as copies and outlast that next call.
    struct Reading
    {
        BridgeEntry::CommandLineOutcome_t outcome;
        BridgeEntry::CommandLine_t cmd;
        std::vector<std::string> argsAfter;     // the argument texts once read
    };

    // Reads env and args as the entry does, with a logger at debug and syslog on beforehand. The
    // argument texts stay with the caller, as the process's own do: the globals point into them.
    Reading read(CapturingLogger& log, const char* level, const char* syslog, std::vector<std::string>&& args)
    {
        // Static, so the texts outlive the call for the globals that point into them; the next
        // call replaces them, and pointers kept from an earlier reading then dangle.
        static std::vector<std::string> held;
        held = std::move(args);
        std::vector<std::string>& args2 = held;
        // A known start: a case that ends at debug with syslog on shows that nothing touched the
        // setting.
        log.setMaxLevel(ILogger::debug);
        log.setSyslogEnabled(true);
        // Null removes the variable and "" sets it empty. The two differ for syslog: unset leaves
        // it on, empty turns it off.
        level ? setenv("SONVEK_LOG_LEVEL", level, 1) : unsetenv("SONVEK_LOG_LEVEL");
        syslog ? setenv("SONVEK_LOG_SYSLOG", syslog, 1) : unsetenv("SONVEK_LOG_SYSLOG");
        args2.insert(args2.begin(), "sonvekbridged");
        std::vector<char*> argv;
        // Pointers are taken only after the program name is inserted, because the insert moves the
        // strings. They are writable, since the reading overwrites the password in place.
        for (std::string& a : args2)
            argv.push_back(&a[0]);
        // The argument count passed below leaves this closing null out, as for main's argv.
        argv.push_back(nullptr);
        Reading r;
        r.outcome = BridgeEntry::applyEnvironmentAndCommandLine(static_cast<int>(args2.size()), argv.data(), &r.cmd);
        // Skips the program name, so argsAfter[0] is the first argument the case gave.
        r.argsAfter.assign(args2.begin() + 1, args2.end());
        unsetenv("SONVEK_LOG_LEVEL");
        unsetenv("SONVEK_LOG_SYSLOG");
        return r;
    }
}

TEST(BridgeCommandLine, LoggingFromTheEnvironmentThenTheArguments)
{
    struct Case
    {
        const char* name;
        const char* level;
        const char* syslog;
        std::vector<std::string> args;
        ILogger::Level levelAfter;
        bool syslogAfter;
    };
    // The levels seen here are 0 fatal, 1 error, 2 warning and 3 info. In the case with "-ll:1"
    // and "-loglevel:7", the 1 sets error and the 7 changes nothing, so error remains.
    const Case cases[] = {
        {"level from the environment", "2", nullptr, {}, ILogger::warning, true},
        {"an argument after the environment wins", "4", nullptr, {"-ll:2"}, ILogger::warning, true},
        {"-loglevel: 7 leaves the level", nullptr, nullptr, {"-ll:1", "-loglevel:7"}, ILogger::error, true},
        {"-ll: 0 lets only fatal lines through", nullptr, nullptr, {"-ll:0"}, ILogger::fatal, true},
        {"a level that is no number reads 0", nullptr, nullptr, {"-loglevel:abc"}, ILogger::fatal, true},
        {"the last of two wins", nullptr, nullptr, {"-ll:1", "-loglevel:3"}, ILogger::info, true},
        {"an empty environment level is not read", "", nullptr, {}, ILogger::debug, true},
        {"syslog Y", nullptr, "Yes", {}, ILogger::debug, true},
        {"syslog y", nullptr, "y", {}, ILogger::debug, true},
        {"syslog n", nullptr, "n", {}, ILogger::debug, false},
        {"syslog empty", nullptr, "", {}, ILogger::debug, false},
        {"-nosyslog after syslog Y", nullptr, "Y", {"-nosyslog"}, ILogger::debug, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturingLogger log;
        // Copied because read() takes the strings over and the reading may write into them, while
        // the cases are const.
        Reading r = read(log, c.level, c.syslog, std::vector<std::string>(c.args));
        EXPECT_EQ(BridgeEntry::clRun, r.outcome);
        EXPECT_EQ(c.levelAfter, log.getMaxLevel());
        EXPECT_EQ(c.syslogAfter, log.isSyslogEnabled());
    }
}

TEST(BridgeCommandLine, ValuesOutcomesAndRefusals)
{
    CapturingLogger log;

    Reading r = read(log, nullptr, nullptr, {"-csp:00ff", "-cs:a.store", "-id:b1", "-cfg:/x/c.json", "-kx:/x/kx.json",
                                         "-interactive", "-mrs:5"});
    ASSERT_EQ(BridgeEntry::clRun, r.outcome);
    // Still "00ff" although the argument text ends up as "-csp:xxxx", so this global cannot point
    // into the argument as it stands afterwards.
    EXPECT_STREQ("00ff", g_certStorePwd) << "-csp: is not taken for -cs:";
    EXPECT_STREQ("a.store", g_certStore);
    EXPECT_STREQ("b1", g_id);
    EXPECT_STREQ("/x/c.json", g_cfgFile);
    EXPECT_STREQ("/x/kx.json", g_kxFile);
    EXPECT_TRUE(r.cmd.interactive);
    EXPECT_EQ(5, r.cmd.maxRunSecs);
    EXPECT_EQ("-csp:xxxx", r.argsAfter[0]) << "the password does not stay in the command line";

    r = read(log, nullptr, nullptr, {"-nosyslog"});
    EXPECT_EQ(nullptr, g_id) << "nothing of the earlier reading carries over";
    EXPECT_EQ(nullptr, g_certStorePwd);
    // An unset configuration file is an empty string, whereas an unset id or password is null.
    EXPECT_STREQ("", g_cfgFile);

    const std::string longestLevel(1023, '4');
    const std::string tooLongLevel(1024, '4');
    struct Case
    {
        std::vector<std::string> args;
        const char* level;
        BridgeEntry::CommandLineOutcome_t outcome;
    };
    // The first argument that settles the outcome wins, hence the two orders of --version and
    // -bogus. For -mrs:, 2147483 times 1000 still fits a signed 32-bit integer and 2147484 times
    // 1000 does not. A -cfg: path may have 4096 characters, an environment level 1023.
    const Case cases[] = {
        {{"--version"}, nullptr, BridgeEntry::clVersion},
        {{"--version", "-bogus"}, nullptr, BridgeEntry::clVersion},
        {{"-bogus", "--version"}, nullptr, BridgeEntry::clUsage},
        {{"-fips"}, nullptr, BridgeEntry::clUsage},
        {{"-interactive=yes"}, nullptr, BridgeEntry::clUsage},
        {{"-mrs:2147483"}, nullptr, BridgeEntry::clRun},
        {{"-mrs:2147484"}, nullptr, BridgeEntry::clUsage},
        {{"-cfg:" + std::string(4096, 'a')}, nullptr, BridgeEntry::clRun},
        {{"-cfg:" + std::string(4097, 'a')}, nullptr, BridgeEntry::clUsage},
        {{}, longestLevel.c_str(), BridgeEntry::clRun},
        {{}, tooLongLevel.c_str(), BridgeEntry::clUsage},
    };
    for (const Case& c : cases)
    {
        // An empty list has no first argument to show. The cut keeps the long paths out of the
        // trace, so both -cfg: cases read alike there and only the expected outcome tells them
        // apart.
        SCOPED_TRACE(c.args.empty() ? std::string("environment") : c.args[0].substr(0, 20));
        EXPECT_EQ(c.outcome, read(log, c.level, nullptr, std::vector<std::string>(c.args)).outcome);
    }
}
