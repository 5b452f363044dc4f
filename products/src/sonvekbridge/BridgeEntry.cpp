/*
 * Runs the bridge service from its arguments to its exit code. startProduct reads the environment
 * and the command line, loads the configuration and any KX override, starts the BridgeServer and
 * waits until a signal, signalStop, the console's quit or the run limit ends the run; stopServer
 * then takes everything down under a watchdog. The stages share the globals below: the option
 * pointers carry the command line to the loaders, and g_stopSignaled is the one flag through which
 * stop requests reach the waiting thread.
 */
#include "BridgeEntry.h"

#include "BridgeConfigLoader.h"
#include "BridgeConsole.h"
#include "BridgeServer.h"
#include "ConfigJson.h"
#include "ConfigurationObjects.h"
#include "Log.h"
#include "Platform.h"
#include "PlatformServices.h"
#include "ProductEntry.h"
#include "ServiceLogLevel.h"
#include "ServiceRun.h"
#include "SonvekInterface.h"
#include "TaskExecutor.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"
#include "UtilsNet.h"
#include "UtilsText.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// The server is given a pointer to this object, so it must stay in place and outlive g_bs.
ConfigurationObjects::BridgingServerConfiguration g_configuration;
// Owned; set by startProduct and null again after stopServer, which is why the console commands
// test it first.
BridgeServer* g_bs = nullptr;
bool g_started = false;
std::atomic<bool> g_stopSignaled{false};
// True while stopServer is at work; stopMonitorTask runs for as long as it stays so.
std::atomic<bool> g_killProcess{false};
// Room for MAX_CFG_PATH_CHARS, 4096, and the terminator. Empty means that no file was given or
// found.
char g_cfgFile[4097] = {0};
// This and the pointers after it are null when the option was not given. They point into the
// argument texts, or into g_certStorePwdText for the password, so those must stay alive while the
// pointers are in use.
const char* g_id = nullptr;
const char* g_certStore = nullptr;
const char* g_certStorePwd = nullptr;
const char* g_kxFile = nullptr;
// Owned; null unless loadOverrideKx succeeded.
ConfigurationObjects::Kestrix* g_pKxOverride = nullptr;
char g_instanceId[64] = {0};
uint64_t gg_processStartTs = 0;

// A flag built on a lock could hang the process if the signal interrupted the thread holding that
// lock.
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

namespace
{
    const char* const TAG = "main";
    const char* const BUILD_TYPE = "[RELEASE]";
    const char* const PLATFORM_NAME = "android-x86";
    const char* const REVISION = "none.none.none";
    const char* const USAGE =
        "usage: sonvekbridged [-id:<id>] [-cfg:<config_file>] [-kx:<kx_override_file>] [-cs:<cert_store>] "
        "[-csp:<cert_store_pwd_hex>] [-fips] [-interactive] [-loglevel:<level>] [-mrs:<max_run_secs>] [-nosyslog]";
    constexpr size_t MAX_ENV_VALUE_CHARS = 1023;
    constexpr size_t MAX_CFG_PATH_CHARS = 4096;
    // The longest run whose milliseconds still fit a signed 32-bit number.
    constexpr long MAX_RUN_SECS = 2147483;
    // The monitor looks about every 100 ms and compares with "greater than", so the abort comes at
    // the first look from 10000 ms on.
    constexpr uint64_t STOP_MONITOR_LIMIT_MS = 9999;
    // Also the longest time an idle console takes to notice a stop.
    constexpr int CONSOLE_WAIT_MS = 250;

    // The password given on the command line, kept here and wiped from the argument text.
    std::string g_certStorePwdText;

    bool startsWith(const char* s, const char* prefix)
    {
        return strncmp(s, prefix, strlen(prefix)) == 0;
    }

    void printDashes()
    {
        for (int i = 0; i < 81; i++)
        {
            putchar('-');
        }
        putchar('\n');
    }

    // The level is read as a number, as atoi reads it; a text that is not one of 0 to 4 as it
    // stands is said on standard error first, naming it (what: the argument or the variable), as the
    // level it sets may let no line of the log through.
    void applyLogLevel(const char* text, const std::string& what)
    {
        bool exact = false;
        const int v = ServiceLogLevel::readAsNumber(text, &exact);
        if (!exact)
        {
            const std::string outcome = v < 0 ? std::string("the level stays as it was")
                                              : "it is read as " + std::to_string(v) + " (" +
                                                    ServiceLogLevel::nameOf(v) + ")";
            fprintf(stderr, "sonvekbridged: %s is not a log level 0 to 4 (%s); %s\n", what.c_str(),
                    ServiceLogLevel::numbered().c_str(), outcome.c_str());
            fflush(stderr);
        }
        // A negative number changes nothing. Any other level is set twice, for the engine and for
        // the service's own logger, which may not exist.
        if (v < 0)
        {
            return;
        }
        sonvekSetLogLevel(v);
        if (g_logger != nullptr)
        {
            g_logger->setMaxLevel(static_cast<ILogger::Level>(v));
        }
    }

    void setSyslog(bool on)
    {
        if (g_logger != nullptr)
        {
            g_logger->setSyslogEnabled(on);
        }
    }

    // An environment value longer than the buffer it is read into is refused, not cut.
    bool readEnvironmentValue(const char* name, std::string& value, bool& tooLong)
    {
        // An unset variable returns false and leaves both outputs as they were. For a set one the
        // value is filled in even when it is too long, so the caller has to test tooLong before
        // using it.
        const char* v = getenv(name);
        if (v == nullptr)
        {
            return false;
        }
        tooLong = strlen(v) > MAX_ENV_VALUE_CHARS;
        value = v;
        return true;
    }

    // The watchdog over a shutdown. It returns soon after g_killProcess is cleared, and otherwise
    // ends the whole process once the limit has passed.
    void stopMonitorTask()
    {
        uint64_t startedAt = Utils::getTickMs();
        while (g_killProcess)
        {
            if (Utils::getTickMs() - startedAt > STOP_MONITOR_LIMIT_MS)
            {
                printf("\n\nERROR: killing process due to hung shutdown\n\n!");
                fflush(stdout);
                // Comes before the abort, as nothing after that call would get to run.
                Utils::killAllChildren();
                PlatformAbort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    void logNic()
    {
        const std::string& nic = g_configuration.enginePolicy.networking.defaultNic;
        if (nic.empty())
        {
            LOG_I(TAG, "nic: ALL");
            return;
        }
        Utils::NetworkInterfaceInfo ni;
        // loadConfig has already found this name through the same lookup; this call fetches the
        // details for the log line.
        Utils::getNicByName(nic.c_str(), AF_INET, ni);
        LOG_I(TAG, "nic: name='%s', family=%d, addresses='%s', available=%d, loopBack=%d, supportsMulticast=%d",
              ni._name, ni._family, BridgeConfigLoader::joinedAddresses(ni).c_str(), ni._isAvailable ? 1 : 0,
              ni._isLoopback ? 1 : 0, ni._supportsMulticast ? 1 : 0);
    }

    // Takes down the server whether or not its start succeeded, then the platform, so startProduct
    // must not call PlatformDeinit on this path.
    void stopServer()
    {
        LOG_D(TAG, "stopping...");
        // Must be raised before the task is submitted; a monitor that found it false would leave
        // its loop at once and watch nothing.
        g_killProcess = true;
        TaskExecutor stopMonitor;
        stopMonitor.setName("stopMonitor");
        stopMonitor.start(TaskExecutor::DT_NORMAL);
        stopMonitor.submit("startProduct", [] { stopMonitorTask(); });
        g_bs->stop();
        delete g_bs;
        g_bs = nullptr;
        // Lowered only after both stop and delete, so the watchdog covers the destructor too, and
        // before stopMonitor.stop(), as the task ends only once it sees false.
        g_killProcess = false;
        LOG_D(TAG, "stopped");
        stopMonitor.stop();
        PlatformDeinit();
    }
}

void processInit()
{
}

void processDeinit()
{
}

// Only raises the flag, so it returns at once; the shutdown itself runs on the thread that is
// inside startProduct.
void signalStop()
{
    g_stopSignaled = true;
}

void mySigIntHandler(int sig)
{
    // From here a repeat of the same signal is ignored, so a second Ctrl-C does not cut the
    // shutdown short. Both statements are allowed in a signal handler; logging or freeing memory
    // would not be.
    signal(sig, SIG_IGN);
    g_stopSignaled = true;
}

void showUsage()
{
    printf("%s\nlevels of -loglevel:, -ll: and SONVEK_LOG_LEVEL: %s\n", USAGE, ServiceLogLevel::numbered().c_str());
    fflush(stdout);
}

// Replaces any earlier override. True leaves a newly filled object in g_pKxOverride, while a file
// that cannot be read or is refused leaves it null.
bool loadOverrideKx(const char* pszFn)
{
    try
    {
        // The system's reason is the one: an empty text read from nothing would add another.
        if (access(pszFn, R_OK) != 0)
        {
            LOG_F(TAG, "cannot read KX override file '%s': %s", pszFn, strerror(errno));
            delete g_pKxOverride;
            g_pKxOverride = nullptr;
            return false;
        }
        std::string text = Utils::readTextFile(pszFn);
        delete g_pKxOverride;
        g_pKxOverride = new ConfigurationObjects::Kestrix();
        g_pKxOverride->clear();
        // Read as the service's other documents are: refusals and unknown keys named under the
        // file's path, relative certificate references taken from beside it, and a number its
        // setting cannot take as written (a port of 70000) refusing the file.
        if (ConfigurationObjects::ConfigJson::deserializeObject(*g_pKxOverride, text.c_str(), pszFn, true))
        {
            return true;
        }
    }
    catch (...)
    {
    }
    // Reached when the text was refused or something was thrown; a half-filled object must not
    // pass for an override.
    delete g_pKxOverride;
    g_pKxOverride = nullptr;
    return false;
}

namespace BridgeEntry
{
    // The environment comes first so that arguments win: SONVEK_LOG_LEVEL=1 with "-loglevel:3"
    // ends at 3. Log options take effect as they are read, so those before a refused argument stay
    // applied. *out is written only for options that are present.
    CommandLineOutcome_t applyEnvironmentAndCommandLine(int argc, char** argv, CommandLine_t* out)
    {
        // Nothing of an earlier run in this process (whose argument texts are gone) carries over.
        g_cfgFile[0] = 0;
        g_id = nullptr;
        g_certStore = nullptr;
        g_certStorePwd = nullptr;
        g_kxFile = nullptr;

        std::string value;
        bool tooLong = false;
        if (readEnvironmentValue("SONVEK_LOG_LEVEL", value, tooLong) && !value.empty())
        {
            if (tooLong)
            {
                showUsage();
                return clUsage;
            }
            applyLogLevel(value.c_str(), "SONVEK_LOG_LEVEL '" + value + "'");
        }
        if (readEnvironmentValue("SONVEK_LOG_SYSLOG", value, tooLong))
        {
            if (tooLong)
            {
                showUsage();
                return clUsage;
            }
            // A variable that is set but empty turns syslog off, as its first character is then
            // the terminator; an unset one leaves the logger alone.
            setSyslog(value[0] == 'y' || value[0] == 'Y');
        }

        for (int i = 1; i < argc; i++)
        {
            char* a = argv[i];
            if (a == nullptr)
            {
                continue;
            }
            // Ends the reading at once, so arguments after it are not looked at.
            if (strcmp(a, "--version") == 0)
            {
                printf("%s\n", SONVEKBRIDGE_VERSION_TEXT);
                fflush(stdout);
                return clVersion;
            }
            else if (startsWith(a, "-cfg:"))
            {
                // Checked before the copy, so that a long path is refused and snprintf never cuts
                // it into the name of another file.
                if (strlen(a + 5) > MAX_CFG_PATH_CHARS)
                {
                    showUsage();
                    return clUsage;
                }
                snprintf(g_cfgFile, sizeof(g_cfgFile), "%s", a + 5);
            }
            else if (startsWith(a, "-csp:"))
            {
                // Copied before the argument is overwritten below. The pointer is taken anew with
                // each "-csp:", since assigning to the string can move its text.
                g_certStorePwdText = a + 5;
                g_certStorePwd = g_certStorePwdText.c_str();
                // The password does not stay readable in the process's command line.
                memset(a + 5, 'x', strlen(a + 5));
            }
            else if (startsWith(a, "-cs:"))
            {
                // The colon is part of the prefix, so "-csp:" does not match here and the order of
                // the two tests does not matter.
                g_certStore = a + 4;
            }
            else if (startsWith(a, "-id:"))
            {
                g_id = a + 4;
            }
            else if (strcmp(a, "-interactive") == 0)
            {
                out->interactive = true;
            }
            else if (startsWith(a, "-mrs:"))
            {
                long secs = strtol(a + 5, nullptr, 10);
                // 2147483 seconds are 2147483000 ms, below the 32-bit limit of 2147483647; one
                // second more would pass it. A number too large for strtol comes back as the
                // largest long and is refused here too, and text without a number reads as 0.
                if (secs > MAX_RUN_SECS)
                {
                    showUsage();
                    return clUsage;
                }
                out->maxRunSecs = secs;
            }
            else if (startsWith(a, "-loglevel:"))
            {
                applyLogLevel(a + 10, std::string("'") + a + "'");
            }
            else if (startsWith(a, "-logfd:"))
            {
                if (g_logger != nullptr)
                {
                    g_logger->setFd(atoi(a + 7));
                }
            }
            else if (startsWith(a, "-ll:"))
            {
                applyLogLevel(a + 4, std::string("'") + a + "'");
            }
            else if (strcmp(a, "-nosyslog") == 0)
            {
                setSyslog(false);
            }
            else if (startsWith(a, "-kx:"))
            {
                g_kxFile = a + 4;
            }
            else
            {
                showUsage();
                return clUsage;
            }
        }
        return clRun;
    }

    // Returns false only for quit, which tells runInteractive to leave its loop.
    bool consoleExecute(const std::string& line)
    {
        switch (BridgeConsole::parse(line))
        {
            case BridgeConsole::ccEmpty:
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return true;
            case BridgeConsole::ccHelp:
                fputs(BridgeConsole::HELP_TEXT, stdout);
                break;
            case BridgeConsole::ccQuit:
                // Leaving the console alone would not end the service; the flag is what the wait
                // in startProduct tests.
                g_stopSignaled = true;
                return false;
            case BridgeConsole::ccConfiguration:
                if (g_bs != nullptr) g_bs->showConfiguration();
                break;
            case BridgeConsole::ccLogMute:
                // Errors still come through while muted; only less severe lines and syslog are
                // turned off.
                if (g_logger != nullptr)
                {
                    g_logger->setMaxLevel(ILogger::error);
                    g_logger->setSyslogEnabled(false);
                }
                break;
            case BridgeConsole::ccLogUnmute:
                if (g_logger != nullptr)
                {
                    // Sets debug and syslog on as fixed values, whatever the start options had
                    // chosen.
                    g_logger->setMaxLevel(ILogger::debug);
                    g_logger->setSyslogEnabled(true);
                }
                break;
            case BridgeConsole::ccStats:
                if (g_bs != nullptr) g_bs->showStats();
                break;
            case BridgeConsole::ccBridges:
                if (g_bs != nullptr) g_bs->showBridges();
                break;
            case BridgeConsole::ccIgnored:
                break;
        }
        fflush(stdout);
        return true;
    }
}

// Waits for input a little at a time, so a stop from a signal or the Java host is seen while the
// input stays open and idle; after the end of input it only waits for the stop.
void runInteractive()
{
    // Kept outside the loop, as it holds the partial line and the queued lines from one round to
    // the next.
    BridgeConsole::LineReader reader;
    bool prompt = true;
    while (!g_stopSignaled)
    {
        if (prompt)
        {
            printf("sonvekbridge> ");
            fflush(stdout);
            // Cleared until a line has been handled; otherwise each timeout would print another
            // prompt, four a second.
            prompt = false;
        }
        std::string line;
        BridgeConsole::LineReader::ReadResult_t r = reader.read(STDIN_FILENO, CONSOLE_WAIT_MS, line);
        if (r == BridgeConsole::LineReader::rrEnd)
        {
            // After the end of input read returns at once without waiting, so this sleep keeps the
            // loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(CONSOLE_WAIT_MS));
            continue;
        }
        if (r == BridgeConsole::LineReader::rrTimeout)
        {
            continue;
        }
        prompt = true;
        if (!BridgeEntry::consoleExecute(line))
        {
            return;
        }
    }
}

// Returns 0 for "--version" and for a run whose server started, 1 for everything else. The thread
// that calls it stays here for the whole run and also does the shutdown.
int startProduct(int argc, char** argv)
{
    atexit(processDeinit);
    if (!PlatformInit())
    {
        printf("ERROR: Platform initialization failed!\n");
        fflush(stdout);
        return 1;
    }
    gg_processStartTs = Utils::getWallclockMs();
    PlatformSetThreadName("main");

    BridgeEntry::CommandLine_t cmd;
    BridgeEntry::CommandLineOutcome_t outcome = BridgeEntry::applyEnvironmentAndCommandLine(argc, argv, &cmd);
    if (outcome != BridgeEntry::clRun)
    {
        // Each early return after PlatformInit has to undo it here; later on stopServer does so.
        PlatformDeinit();
        return (outcome == BridgeEntry::clVersion) ? 0 : 1;
    }

    std::string uuid = Utils::makeUuidString();
    std::string compact;
    for (char c : uuid)
    {
        // Dropping the braces and dashes turns a UUID into 32 hex digits, well within the 64 bytes
        // of g_instanceId.
        if (c != '{' && c != '}' && c != '-')
        {
            compact += c;
        }
    }
    snprintf(g_instanceId, sizeof(g_instanceId), "%s", compact.c_str());

    printDashes();
    printf("Sonvek Bridge version %s %s for %s\n", SONVEKBRIDGE_VERSION_TEXT, BUILD_TYPE, PLATFORM_NAME);
    printf("Build time: %s @ %s\n", __DATE__, __TIME__);
    printf("Revision: %s\n", REVISION);
    printf("Instance: %s\n", g_instanceId);
    printDashes();
    fflush(stdout);

    LOG_I(TAG, "QMX QDX [%s]/%s/[%s] [%s @ %s] [%s]", SONVEKBRIDGE_VERSION_TEXT, BUILD_TYPE, PLATFORM_NAME, __DATE__,
          __TIME__, g_instanceId);
    if (!Utils::isRunningWithAdministrativePrivileges())
    {
        LOG_W(TAG, "not running with administrative privileges - your mileage may vary!");
    }

    if (g_cfgFile[0] == 0)
    {
        std::string def = Utils::getSystemAppStorageDirectory("sonvekbridged") + "/sonvekbridged_conf.json";
        snprintf(g_cfgFile, sizeof(g_cfgFile), "%s", def.c_str());
        // Opened only to see whether the default file is there. If not, the emptied name makes
        // loadConfig report that there is no configuration file; a path from "-cfg:" is not tested
        // here.
        FILE* fp = fopen(g_cfgFile, "rb");
        if (fp == nullptr)
        {
            g_cfgFile[0] = 0;
        }
        else
        {
            fclose(fp);
        }
    }

    LOG_I(TAG, "loading configuration from '%s'", g_cfgFile);
    if (!loadConfig(g_cfgFile, &g_configuration, g_id, g_certStore, g_certStorePwd))
    {
        LOG_F(TAG, "failed to load configuration '%s'", g_cfgFile);
        PlatformDeinit();
        return 1;
    }
    // Has to wait for loadConfig, which reads the password through g_certStorePwd. Afterwards that
    // pointer still holds but gives an empty text.
    std::fill(g_certStorePwdText.begin(), g_certStorePwdText.end(), 0);

    // Loaded before the server is created, so a refused override ends the run with nothing yet to
    // stop.
    if (g_kxFile != nullptr && !loadOverrideKx(g_kxFile))
    {
        LOG_F(TAG, "failed to load KX override file '%s'", g_kxFile);
        PlatformDeinit();
        return 1;
    }

    logNic();

    g_bs = new BridgeServer(&g_configuration);
    g_started = g_bs->start();
    if (g_started)
    {
        // Ctrl-C and SIGTERM stop the service in every mode: in the console and during a timed run
        // too, a signal left to its default would end the process with the engine running and the
        // configuration-check semaphore left behind.
        ServiceRun::waitForStopOrSignal(TAG, cmd.maxRunSecs, cmd.interactive, runInteractive, mySigIntHandler,
                                        [] { return g_stopSignaled.load(); });
    }

    stopServer();
    // A server that did not start is a failed run, whatever its stop did.
    return g_started ? 0 : 1;
}
