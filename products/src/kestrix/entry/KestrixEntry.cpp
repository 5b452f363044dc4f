/*
 * Carries the relay process from its command line to its shutdown. startProduct judges the whole
 * line before anything is made, starts logging, and then runs a fixed row of steps that fill and
 * complete the global g_configuration; the first step that fails ends the start. runServer owns
 * the one Kestrix object and shows it to the console commands through g_kx for as long as it
 * lives. A stop is asked for by raising g_stopSignaled, from a signal, a caller or the Android
 * host, whose two JNI calls start and join a runner thread.
 */
#include "KestrixEntry.h"

#include "AndroidHostHooks.h"
#include "CertStore.h"
#include "ConfigJson.h"
#include "Crypto.h"
#include "GlobalVars.h"
#include "Kestrix.h"
#include "Log.h"
#include "LibraryLifecycle.h"
#include "ProductEntry.h"
#include "ServiceLogLevel.h"
#include "ServiceRun.h"
#include "TaskExecutor.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"
#include "UtilsNet.h"
#include "UtilsText.h"

#include <jni.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

ConfigurationObjects::KestrixServer g_configuration;
// Does not own the server: runServer holds it and sets this back to null before destroying it. The
// console commands test it for null before each use.
Kestrix* g_kx = nullptr;
// Room for 4096 characters and the terminator, the same limit parseCommandLine sets for '-cfg:'.
// Change both together.
char g_cfgFile[4097] = {0};
char g_instanceId[64] = {0};
std::vector<std::string> g_initialCommands;
// Atomic because a signal handler, the console loop and other threads share it. startKestrix sets
// it back to 0, since an Android host can start the server again in the same process.
std::atomic<int> g_stopSignaled{0};
// True from the beginning of a shutdown until the server is destroyed. stopMonitorTask waits for
// it to turn false.
std::atomic<bool> g_killProcess{false};
uint64_t gg_processStartTs = 0;

namespace
{
    const char* const TAG = "main";
    const char* const PLATFORM_NAME = "linux-x86_64";
#ifdef NDEBUG
    const char* const BUILD_TYPE = "[RELEASE]";
#else
    const char* const BUILD_TYPE = "[DEBUG]";
#endif
    const char* const USAGE =
        "usage: kestrixd [-id:<id>] [-cfg:<config_file>] [-cs:<cert_store>] [-csp:<cert_store_pwd_hex>] [-fips] "
        "[-interactive] [-loglevel:<level>] [-mrs:<max_run_secs>] [-nosyslog]";

    int g_linesDrawn = 0;
    // Held by both JNI calls, as both use the runner thread object. stopKestrix keeps it while
    // joining, so a start made meanwhile waits until the old server is down.
    std::mutex g_jniLock;

    void printDashes()
    {
        for (int i = 0; i < 81; i++) putchar('-');
        putchar('\n');
    }

    // The option prefixes passed in include their colon, so '-cs:' does not match '-csp:abc' and
    // the order of the tests does not matter.
    bool startsWith(const char* s, const char* prefix)
    {
        return strncmp(s, prefix, strlen(prefix)) == 0;
    }

    // The counterpart of startLogging for a start that fails after it. Each way out of
    // startProduct past that point has to come through here or through the end of runServer.
    void cleanupAfterFailure()
    {
        LibraryLifecycle::deinitialize();
    }

    // The separator goes in front of an item once there is text before it: "a" and "b" give "a,
    // b", and an empty list gives an empty string.
    std::string joined(const std::vector<std::string>& v)
    {
        std::string rc;
        for (const std::string& s : v)
        {
            rc += (rc.empty() ? "" : ", ") + s;
        }
        return rc;
    }

    void logNic(const char* kind, const std::string& name, int family)
    {
        Utils::NetworkInterfaceInfo ni;
        Utils::getNicByName(name.c_str(), family, ni);
        LOG_I(TAG, "%s nic: name='%s', family=%d, addresses='%s', available=%d, loopBack=%d, supportsMulticast=%d",
              kind, ni._name, ni._family, joined(ni._allAddresses).c_str(), ni._isAvailable ? 1 : 0,
              ni._isLoopback ? 1 : 0, ni._supportsMulticast ? 1 : 0);
    }

    // Looks every 100 ms whether the shutdown is over. If g_killProcess is still set after 10
    // seconds the process is aborted, because a hung stop would otherwise keep it alive with no
    // server running.
    void stopMonitorTask()
    {
        uint64_t startedAt = Utils::getTickMs();
        while (g_killProcess)
        {
            if (Utils::getTickMs() - startedAt > 9999)
            {
                printf("\n\nERROR: killing process due to hung shutdown\n\n!");
                fflush(stdout);
                // The children are ended first, since abort() ends only this process and would
                // leave them running.
                Utils::killAllChildren();
                abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // "@" and a command was once how the peering file setting ran a command: a value in that form
    // whose path holds white space or names a program is most likely one, and is only ever read.
    bool peeringNameReadsAsCommand(const std::string& given, const std::string& path)
    {
        if (given.empty() || given[0] != '@' || given.compare(0, 8, "@file://") == 0)
        {
            return false;
        }
        struct stat st;
        // Any execute bit on a regular file is enough; directories also carry such bits, hence the
        // S_ISREG test. The path is only looked at, not run.
        const bool program = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
        return program || path.find_first_of(" \t") != std::string::npos;
    }

    // The environment's level is a number, as the logger itself reads it.
    bool applyEnvironmentLevel(const char* text)
    {
        // Returns false and leaves the level alone for anything but a whole number from 0 to 4.
        // "3" is taken; "3x", "5", "-1" and an empty text are not, as end must have moved and must
        // stand at the terminator.
        if (text == nullptr || text[0] == 0) return false;
        char* end = nullptr;
        long v = strtol(text, &end, 10);
        if (end == text || *end != 0 || v < 0 || v > 4) return false;
        g_logger->setMaxLevel(static_cast<ILogger::Level>(v));
        return true;
    }
}

void signalStop()
{
    g_stopSignaled = 1;
}

// Does no more than a signal handler may: it changes the signal's disposition and stores to an
// atomic. From then on the same signal is ignored, so pressing Ctrl+C again does not disturb a
// stop under way.
void mySigIntHandler(int sig)
{
    signal(sig, SIG_IGN);
    g_stopSignaled = 1;
}

// Logged at the fatal level because the list completes a fatal line, and should appear wherever
// that line does.
void showNics()
{
    for (const Utils::NetworkInterfaceInfo& ni : Utils::getNicsOnePerFamily())
    {
        LOG_F(TAG, "name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, supportsMulticast=%d",
              ni._name, ni._friendlyName, ni._description, ni._family, joined(ni._allAddresses).c_str(),
              ni._isAvailable ? 1 : 0, ni._isLoopback ? 1 : 0, ni._supportsMulticast ? 1 : 0);
    }
}

// Checks the configuration and also completes it: after a true result ioPools is positive and,
// with multicast forwarding on, multicastInterfaceName holds the interface to use. On a refusal
// the reason and the interfaces present have been logged.
bool validateConfig(ConfigurationObjects::KestrixServer* pConfig)
{
    Utils::NetworkInterfaceInfo ni;
    if (!pConfig->interfaceName.empty() && !Utils::getNicByName(pConfig->interfaceName.c_str(), AF_INET, ni))
    {
        LOG_F(TAG, "interface '%s' not found found - the following nics are present:", pConfig->interfaceName.c_str());
        showNics();
        return false;
    }
    if (pConfig->allowMulticastForwarding)
    {
        const std::string& mc = pConfig->multicastInterfaceName;
        // The multicast interface is the one configured for it, else the unicast one, else the
        // first viable one found. With interfaceName "eth0" and no multicast name, "eth0" is
        // checked for multicast support and then stored as the multicast interface too.
        std::string check = !mc.empty() ? mc : pConfig->interfaceName;
        if (mc.empty() && pConfig->interfaceName.empty())
        {
            Utils::NetworkInterfaceInfo viable;
            if (!Utils::getFirstViableNic(viable, AF_INET))
            {
                LOG_F(TAG, "no multicast-capable NIC found - the following nics are present:");
                showNics();
                return false;
            }
            pConfig->multicastInterfaceName = viable._name;
        }
        else
        {
            Utils::NetworkInterfaceInfo m;
            if (!Utils::getNicByName(check.c_str(), AF_INET, m))
            {
                LOG_F(TAG, "multicast interface '%s' not found found - the following nics are present:", check.c_str());
                showNics();
                return false;
            }
            if (!m._supportsMulticast)
            {
                LOG_F(TAG, "multicast interface '%s' does not support multicast - the following nics are present:",
                      check.c_str());
                showNics();
                return false;
            }
            pConfig->multicastInterfaceName = check;
        }
    }
    // Zero or less asks for an automatic choice: one pool for each CPU, or 4 if the CPUs cannot be
    // counted. So 0 on an 8-CPU machine becomes 8.
    if (pConfig->ioPools <= 0)
    {
        int n = Utils::numberOfCpus();
        pConfig->ioPools = (n < 1) ? 4 : n;
    }
    return true;
}

// Builds the configuration in layers: the file, then the command line's values over it, then
// placeholders and file references, and last the validation. A null argument means the option was
// not given and leaves the file's value. The object is cleared first and filled in place, so after
// a false result it may be half done and must not be used.
bool loadConfig(const char* pszFn, ConfigurationObjects::KestrixServer* pConfig, const char* id, const char* listenPort,
                const char* certStore, const char* certStorePwd)
{
    pConfig->clear();
    // applyCommandLine leaves the path empty when no file was named and the default one cannot be
    // read.
    if (pszFn == nullptr || pszFn[0] == 0)
    {
        LOG_F(TAG, "no configuration file - aborting");
        return false;
    }
    LOG_I(TAG, "loading configuration from '%s'", pszFn);
    // Asked separately from parsing so that the log can give the system's own reason, such as a
    // missing file or a lack of permission.
    if (access(pszFn, R_OK) != 0)
    {
        LOG_F(TAG, "cannot read configuration file '%s': %s", pszFn, strerror(errno));
        return false;
    }
    // The reader names each unknown key and refused value, and the parser's reason and place; a
    // number its setting cannot take as written (a port of 70000, a fraction) refuses the file.
    if (!ConfigurationObjects::ConfigJson::deserializeObject(*pConfig, Utils::readTextFile(pszFn).c_str(), pszFn,
                                                             true))
    {
        LOG_F(TAG, "configuration file '%s' is not a valid configuration", pszFn);
        return false;
    }

    if (id != nullptr) pConfig->id = id;
    if (listenPort != nullptr) pConfig->listenPort = atoi(listenPort);
    // A generated id holds a new UUID and so differs at each start. A relay that others should
    // know by a steady id needs one in its file or on the command line.
    if (pConfig->id.empty())
    {
        std::string host = Utils::getHostName();
        std::string uuid = Utils::makeUuidString();
        pConfig->id = host.empty() ? uuid : host + "." + uuid;
        LOG_W(TAG, "configuration did not specify an id - generated '%s'", pConfig->id.c_str());
    }
    // Has to come before the placeholders are replaced, so that file names built from ${id} carry
    // the id in its final form.
    pConfig->id = Utils::makeValidSonvekId(pConfig->id.c_str());

    for (std::string* fn : {&pConfig->statusReport.fileName, &pConfig->linkGraph.fileName, &pConfig->routeMap.fileName,
                            &pConfig->streamStatsExport.fileName})
    {
        // Example: with the id "kx1", "/var/${id}.json" becomes "/var/kx1.json". The 5 and 11
        // below are the lengths of "${id}" and "${instance}". The instance text comes from
        // announceInstance, which must have run by now; environment placeholders are replaced
        // last.
        std::string s = *fn;
        size_t pos;
        while ((pos = s.find("${id}")) != std::string::npos) s.replace(pos, 5, pConfig->id);
        while ((pos = s.find("${instance}")) != std::string::npos) s.replace(pos, 11, g_instanceId);
        *fn = Utils::replaceEnvPlaceHolders(s.c_str());
    }
    if (certStore != nullptr) pConfig->certStoreFileName = certStore;
    if (certStorePwd != nullptr) pConfig->certStorePasswordHex = certStorePwd;
    // Every file setting names a file, in the reference forms the rest of the document takes; none
    // keeps an "@" by which the peering source would take it for its command.
    // A relative reference is read from the document's folder; -cs: from where it was given.
    const struct
    {
        // key is the setting's name as the document writes it and serves only the messages. value
        // points into the configuration, where the resolved path replaces the original text.
        const char* key;
        std::string* value;
        const char* documentPath;
    } files[] = {
        {"peeringConfigurationFileName", &pConfig->peeringConfigurationFileName, pszFn},
        {"certStoreFileName", &pConfig->certStoreFileName, certStore != nullptr ? nullptr : pszFn},
        {"statusReport.fileName", &pConfig->statusReport.fileName, pszFn},
        {"linkGraph.fileName", &pConfig->linkGraph.fileName, pszFn},
        {"routeMap.fileName", &pConfig->routeMap.fileName, pszFn},
        {"streamStatsExport.fileName", &pConfig->streamStatsExport.fileName, pszFn},
        {"fipsCrypto.path", &pConfig->fipsCrypto.path, pszFn},
    };
    for (const auto& f : files)
    {
        // Copied first because resolving rewrites the setting in place, while the messages and the
        // check for a command need the text as it was given.
        const std::string given = *f.value;
        if (!ConfigurationObjects::ConfigJson::resolveFileSetting(*f.value, f.documentPath))
        {
            LOG_F(TAG, "document '%s': \"%s\" cannot be used: '%s' names no file (a file setting takes a path, "
                  "\"@file://\" and a path, or \"@\" and a path)", pszFn, f.key, given.c_str());
            return false;
        }
        // The pointer picks out the one setting to which the warning applies. Loading goes on, as
        // the name is still used as a file.
        if (f.value == &pConfig->peeringConfigurationFileName && peeringNameReadsAsCommand(given, *f.value))
        {
            LOG_W(TAG, "document '%s': \"peeringConfigurationFileName\" '%s' names the file '%s', which is read, not "
                  "run: a command goes in \"peeringConfigurationFileCommand\"", pszFn, given.c_str(), f.value->c_str());
        }
    }
    // The password may name an environment variable instead of standing in the clear.
    if (pConfig->certStorePasswordHex.find("$@{") != std::string::npos)
    {
        // Done once the command line's password is in place, so either source may name a variable.
        pConfig->certStorePasswordHex = Utils::replaceEnvPlaceHolders(pConfig->certStorePasswordHex.c_str());
    }
    return validateConfig(pConfig);
}

// Only works out which command a line stands for and carries nothing out. shellCommand is written
// for ccShell and devTest for ccDevTest; for other results they keep what the caller put there.
ConsoleCommand_t consoleParse(const char* line, std::string& shellCommand, int& devTest)
{
    std::string cmd(line ? line : "");
    if (cmd.size() > 1023)
    {
        cmd.resize(1023);
    }
    // Only line ends are cut off. Blanks stay, so "q " with a trailing blank does not quit but
    // comes back as ccIgnored.
    while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r'))
    {
        cmd.pop_back();
    }
    if (cmd.empty()) return ccEmpty;
    if (cmd == "?") return ccHelp;
    if (cmd == "q") return ccQuit;
    if (cmd[0] == '!')
    {
        shellCommand = cmd.substr(1);
        return ccShell;
    }
    if (cmd == "c") return ccClear;
    if (cmd == "-") return ccLine;
    if (cmd == "lm") return ccLogMute;
    if (cmd == "lu") return ccLogUnmute;
    if (cmd == "start") return ccStart;
    if (cmd == "stop") return ccStop;
    if (cmd == "s") return ccStats;
    if (cmd == "o") return ccConnections;
    if (cmd == "r") return ccRouting;
    if (cmd == "cfg") return ccConfiguration;
    if (cmd == "fc") return ccFunctionCounts;
    // Takes a backquote and one to nine digits, few enough for the value to fit an int. "`42"
    // gives 42, while "`" alone, "`4x" and a ten-digit number fall through to ccIgnored.
    if (cmd[0] == '`' && cmd.size() > 1 && cmd.size() <= 10 && cmd.find_first_not_of("0123456789", 1) == std::string::npos)
    {
        long v = strtol(cmd.c_str() + 1, nullptr, 10);
        if (v <= 0x7FFFFFFF)
        {
            devTest = static_cast<int>(v);
            return ccDevTest;
        }
    }
    return ccIgnored;
}

// Returns false for quit alone, which ends the console loop. A command that fails or is unknown
// returns true, so a typing mistake does not stop the server.
bool consoleExecute(const char* line)
{
    std::string shellCmd;
    int devTest = 0;
    switch (consoleParse(line, shellCmd, devTest))
    {
        case ccEmpty:
            // A short pause, so that a stream of empty lines does not keep a CPU busy.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return true;
        case ccHelp:
            printf("?.....................help\nq.....................quit\ncfg...................show configuration\n"
                   "lm....................log mute\nlu....................log unmute\nstart.................start kestrix\n"
                   "stop..................stop kestrix\ns.....................show stats\nr.....................show routing\n"
                   "-.....................draw a line\n");
            break;
        case ccQuit:
            return false;
        case ccShell:
            // system() returns -1 when the shell could not be started. An exit code from the
            // command itself is not reported, and the console waits until the command is done.
            if (system(shellCmd.c_str()) < 0)
            {
                LOG_E(TAG, "the command '%s' failed", shellCmd.c_str());
            }
            break;
        case ccClear:
            if (system("clear") < 0)
            {
                LOG_E(TAG, "the command '%s' failed", "clear");
            }
            break;
        case ccLine:
            // The running number tells one drawn line from another when looking back through the
            // output.
            printf("\n\n-%d", g_linesDrawn++);
            for (int i = 0; i < 81; i++) putchar('-');
            printf("\n\n\n");
            break;
        case ccLogMute:
            if (g_logger != nullptr)
            {
                // Errors still reach the log while it is muted.
                g_logger->setMaxLevel(ILogger::error);
                g_logger->setSyslogEnabled(false);
            }
            break;
        case ccLogUnmute:
            if (g_logger != nullptr)
            {
                // Sets debug level and turns syslog on whatever applied before the mute; the
                // earlier level is not remembered.
                g_logger->setMaxLevel(ILogger::debug);
                g_logger->setSyslogEnabled(true);
            }
            break;
        case ccStart: if (g_kx) g_kx->start(); break;
        case ccStop: if (g_kx) g_kx->stop(); break;
        case ccStats: if (g_kx) g_kx->showStats(); break;
        case ccConnections: if (g_kx) g_kx->showConnections(); break;
        case ccRouting: if (g_kx) g_kx->showRouting(); break;
        case ccConfiguration: if (g_kx) g_kx->showConfiguration(); break;
        case ccFunctionCounts: if (g_kx) g_kx->showQueueFunctionCounts(); break;
        case ccDevTest: if (g_kx) g_kx->devTest(devTest); break;
        case ccIgnored: break;
    }
    // Standard output is buffered when it is not a terminal, so without the flush a command's
    // answer could show up much later.
    fflush(stdout);
    return true;
}

// Runs the commands given with '-ic:' first, in their order, and then reads standard input. It
// ends when a stop is signalled or a command asks to quit.
void runInteractive()
{
    if (!g_initialCommands.empty())
    {
        printDashes();
        printf("Initial commands will be executed in 2 seconds\n");
        fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    // After the end of input fgets() fails at once on each call, as with /dev/null, and the loop
    // would spin without this flag.
    bool inputEnded = false;
    while (!g_stopSignaled)
    {
        char buff[1024];
        memset(buff, 0, sizeof(buff));
        if (!g_initialCommands.empty())
        {
            printf("kestrix> ");
            // strncpy() adds no terminator when the text fills its limit. The limit of one less
            // than the buffer, together with the memset above, keeps buff terminated for a command
            // of 1023 characters.
            strncpy(buff, g_initialCommands.front().c_str(), sizeof(buff) - 1);
            g_initialCommands.erase(g_initialCommands.begin());
            printf("%s\n", buff);
        }
        else if (inputEnded)
        {
            // Nothing more can come from standard input: wait for a stop from elsewhere.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        else
        {
            printf("kestrix> ");
            fflush(stdout);
            if (fgets(buff, sizeof(buff), stdin) == nullptr)
            {
                inputEnded = true;
                continue;
            }
        }
        fflush(stdout);
        if (!consoleExecute(buff))
        {
            break;
        }
    }
}

namespace
{
    // What the command line asked for.
    struct CommandLine_t
    {
        // The have flags tell an option given with an empty value from one not given. '-cs:' alone
        // sets haveCs with an empty cs, which then replaces the file's certStoreFileName.
        bool haveCfg = false, haveId = false, havePort = false, haveCs = false, haveCsp = false;
        bool interactive = false, noSyslog = false;
        std::string cfg, id, port, cs, csp;
        std::vector<std::string> initialCommands;
        int maxRunSecs = 0;
        int level = -1;     // -1: the command line names none
        int logFd = -1;     // -1: the command line names none
        bool haveLogFd = false;

        // Wipes the password on each way out of startProduct, including the failures that come
        // before loadConfiguration has wiped it.
        ~CommandLine_t() { std::fill(csp.begin(), csp.end(), 0); }
    };

    bool isHelpArgument(const char* a)
    {
        return strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0 || strcmp(a, "-?") == 0;
    }

    // Shared by '-loglevel:' and its short form '-ll:'. The message quotes the whole argument and
    // lists the accepted levels, so the caller only has to pass why on.
    bool takeLevel(const char* arg, const char* value, CommandLine_t& cl, std::string& why)
    {
        if (!ServiceLogLevel::parse(value, cl.level))
        {
            why = std::string("unknown log level '") + value + "' in '" + arg + "': give one of " +
                  ServiceLogLevel::choices();
            return false;
        }
        return true;
    }

    // Reads the whole line without acting on any of it; false, with the cause in why, at the first
    // argument that is not one of the usage line's. wipeSecrets overwrites the password's text in
    // argv once it is copied, so that it does not stay readable in the process's command line.
    bool parseCommandLine(int argc, char** argv, CommandLine_t& cl, std::string& why, bool wipeSecrets)
    {
        // Starts at 1 because argv[0] is the program's name. When an option is repeated the later
        // value replaces the earlier one, except for '-ic:', whose commands are collected in
        // order.
        for (int i = 1; i < argc; i++)
        {
            char* a = argv[i];
            if (a == nullptr) continue;
            if (startsWith(a, "-cfg:"))
            {
                // Too long a path is refused and not cut to fit g_cfgFile, as a shortened path
                // could name a different file.
                if (strlen(a + 5) > 4096)
                {
                    why = "the configuration path of '-cfg:' is longer than 4096 characters";
                    return false;
                }
                cl.cfg = a + 5;
                cl.haveCfg = true;
            }
            else if (startsWith(a, "-ic:")) cl.initialCommands.push_back(std::string(a + 4).substr(0, 1023));
            else if (startsWith(a, "-csp:"))
            {
                cl.csp = a + 5;
                cl.haveCsp = true;
                // The copy is made first, then the same number of characters is overwritten in
                // place. judgeCommandLine passes false because the line is parsed a second time: a
                // wipe in the first pass would leave startProduct with a password of x's.
                if (wipeSecrets) memset(a + 5, 'x', strlen(a + 5));
            }
            else if (startsWith(a, "-cs:")) { cl.cs = a + 4; cl.haveCs = true; }
            else if (startsWith(a, "-id:")) { cl.id = a + 4; cl.haveId = true; }
            else if (startsWith(a, "-port:")) { cl.port = a + 6; cl.havePort = true; }
            else if (strcmp(a, "-interactive") == 0) cl.interactive = true;
            else if (startsWith(a, "-mrs:")) cl.maxRunSecs = atoi(a + 5);
            else if (startsWith(a, "-loglevel:")) { if (!takeLevel(a, a + 10, cl, why)) return false; }
            else if (startsWith(a, "-logfd:")) { cl.logFd = atoi(a + 7); cl.haveLogFd = true; }
            else if (startsWith(a, "-ll:")) { if (!takeLevel(a, a + 4, cl, why)) return false; }
            else if (strcmp(a, "-nosyslog") == 0) cl.noSyslog = true;
            else
            {
                why = std::string("unknown option '") + a + "'";
                return false;
            }
        }
        return true;
    }

    // g_logger is used only after initialize() has succeeded, so a failure is reported with
    // printf. The level is set in rising order of precedence: debug, then the environment, and
    // later the command line in applyCommandLine.
    bool startLogging()
    {
        LibraryLifecycle::Options_t options;
        options.loggerName = "com.quilmar.kestrixd";
        options.syslogOn = true;
        if (!LibraryLifecycle::initialize(options))
        {
            printf("ERROR: Platform initialization failed!\n");
            return false;
        }
        // Debug until the environment or the command line says otherwise.
        g_logger->setMaxLevel(ILogger::debug);
        char level[1024] = {0};
        if (Utils::copyEnvVar("SONVEK_LOG_LEVEL", level, sizeof(level)) && level[0] != 0)
        {
            applyEnvironmentLevel(level);
        }
        gg_processStartTs = Utils::getWallclockMs();
        return true;
    }

    // Fills g_instanceId, which loadConfig puts in place of ${instance}, so it has to run before
    // the configuration is loaded. Without braces and dashes a UUID comes to 32 characters, well
    // within the buffer.
    void announceInstance()
    {
        std::string uuid = Utils::makeUuidString();
        std::string compact;
        for (char c : uuid)
        {
            if (c != '{' && c != '}' && c != '-') compact += c;
        }
        snprintf(g_instanceId, sizeof(g_instanceId), "%s", compact.c_str());

        printDashes();
        printf("Kestrix version %s %s for %s\n", KESTRIX_VERSION_TEXT, BUILD_TYPE, PLATFORM_NAME);
        printf("Build time: %s @ %s\n", __DATE__, __TIME__);
        printf("Revision: none.none.none\n");
        printf("Instance: %s\n", g_instanceId);
        printDashes();
        fflush(stdout);

        LOG_I(TAG, "QMX KX [%s]/%s/[%s] [%s @ %s] [%s]", KESTRIX_VERSION_TEXT, BUILD_TYPE, PLATFORM_NAME, __DATE__,
              __TIME__, g_instanceId);
        if (!Utils::isRunningWithAdministrativePrivileges())
        {
            LOG_W(TAG, "not running with administrative privileges - your mileage may vary!");
        }
    }

    // The command line's settings take effect: the logger's, then the globals the run reads.
    void applyCommandLine(const CommandLine_t& cl)
    {
        // The -1 of an unnamed level leaves the one that the environment or the default has set.
        if (cl.level >= 0) g_logger->setMaxLevel(static_cast<ILogger::Level>(cl.level));
        if (cl.haveLogFd) g_logger->setFd(cl.logFd);
        if (cl.noSyslog) g_logger->setSyslogEnabled(false);
        g_initialCommands = cl.initialCommands;
        g_cfgFile[0] = 0;
        // A path given by '-cfg:' is taken unchecked, so that loadConfig can report what is wrong
        // with it. The default path is dropped if it cannot be read, which loadConfig then reports
        // as having no configuration file.
        if (cl.haveCfg && !cl.cfg.empty())
        {
            snprintf(g_cfgFile, sizeof(g_cfgFile), "%s", cl.cfg.c_str());
        }
        else
        {
            std::string def = Utils::getSystemAppStorageDirectory("kestrixd") + "/kestrixd_conf.json";
            snprintf(g_cfgFile, sizeof(g_cfgFile), "%s", def.c_str());
            if (access(g_cfgFile, R_OK) != 0) g_cfgFile[0] = 0;
        }
    }

    // Takes the command line only to fit Step_t, as other steps do that leave their parameter
    // unnamed.
    bool startCrypto(CommandLine_t& /*cl*/)
    {
        if (!Crypto::isOk())
        {
            LOG_F(TAG, "failed to initialize crypto subsystem");
            return false;
        }
        // Trust comes from the configured CAs and the bundles the environment names, never from the
        // system's public roots.
        std::vector<std::string> bundles =
            LibraryLifecycle::splitLocations(Utils::getEnvString("SONVEK_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", ""));
        // Set before loadConfiguration and the steps after it, so they run with the trust bundles
        // already in place.
        Crypto::setCaBundles(&bundles);
        return true;
    }

    // Passes null for each option that was not given, which loadConfig takes as "keep the file's
    // value".
    bool loadConfiguration(CommandLine_t& cl)
    {
        if (!loadConfig(g_cfgFile, &g_configuration, cl.haveId ? cl.id.c_str() : nullptr,
                        cl.havePort ? cl.port.c_str() : nullptr, cl.haveCs ? cl.cs.c_str() : nullptr,
                        cl.haveCsp ? cl.csp.c_str() : nullptr))
        {
            LOG_F(TAG, "failed to load configuration '%s'", g_cfgFile);
            return false;
        }
        // The configuration now holds the password, so the command line's copy is overwritten
        // here. After a failed load the destructor of CommandLine_t does it instead.
        std::fill(cl.csp.begin(), cl.csp.end(), 0);
        return true;
    }

    // Compares what the configuration asks for with what the crypto module reports and accepts
    // only agreement. FIPS on with a validated module and FIPS off without one go on; either
    // mismatch ends the start. It comes before the certificate store is opened, so that the mode
    // is settled by then.
    bool applyFipsMode(CommandLine_t& /*cl*/)
    {
        auto& fips = g_configuration.fipsCrypto;
        if (fips.enabled &&
            !Crypto::setFipsEngine(fips.path.c_str(), fips.debug, fips.curves.c_str(), fips.ciphers.c_str()))
        {
            LOG_F(TAG, "failed to set FIPS crypto");
            return false;
        }
        bool validated = Crypto::isFips140Validated();
        if (fips.enabled && validated)
        {
            LOG_I(TAG, "operating in fips mode");
        }
        else if (!fips.enabled && validated)
        {
            LOG_F(TAG, "fips operation is not specified but, yet, fips module is active - this is invalid!");
            return false;
        }
        else if (fips.enabled && !validated)
        {
            LOG_F(TAG, "fips operation is required but fips module has not been validated");
            return false;
        }
        else
        {
            LOG_I(TAG, "NOT operating in fips mode");
        }
        return true;
    }

    void identityFromStore(CertStore* certStore, const char* tag, ConfigurationObjects::SecurityCertificate& sc)
    {
        std::string elementId;
        if (certStore != nullptr && certStore->getIdOfElementWithTag(tag, elementId) && !elementId.empty())
        {
            sc.certificate = "@certstore://" + elementId;
            sc.key = "@certstore://" + elementId;
            LOG_I(TAG, "using certstore %s '%s'", tag, elementId.c_str());
        }
    }

    // Opens the store first, since the lookups below depend on it, and then fills only what the
    // configuration left open. An identity named in the file is kept when both its certificate and
    // its key are present.
    bool takeIdentitiesFromCertStore(CommandLine_t& /*cl*/)
    {
        CertStore* certStore = g_globalVars->certStore;
        if (!g_configuration.certStoreFileName.empty())
        {
            // A store is optional, but one that is named has to open: a failure ends the start
            // here and not later with a less clear complaint about a missing certificate.
            bool loaded = certStore != nullptr && certStore->load(g_configuration.certStoreFileName.c_str(),
                                                                  g_configuration.certStorePasswordHex.c_str());
            if (!loaded)
            {
                LOG_F(TAG, "failed to open certificate store '%s'", g_configuration.certStoreFileName.c_str());
                return false;
            }
        }
        // The store is open and the password has done its work. It is overwritten before clear(),
        // because clear() only resets the length and can leave the characters in memory.
        std::fill(g_configuration.certStorePasswordHex.begin(), g_configuration.certStorePasswordHex.end(), 0);
        g_configuration.certStorePasswordHex.clear();

        auto& ws = g_configuration.websocket;
        // The websocket needs an identity only when it is enabled and requires TLS; otherwise
        // empty fields are accepted.
        if (ws.enabled && ws.requireTls && (ws.certificate.certificate.empty() || ws.certificate.key.empty()))
        {
            identityFromStore(certStore, "-kxwsdefault", ws.certificate);
            if (ws.certificate.certificate.empty() || ws.certificate.key.empty())
            {
                LOG_F(TAG, "no security certificate and/or key provided for websocket - aborting");
                return false;
            }
        }
        auto& sc = g_configuration.certificate;
        if (sc.certificate.empty() || sc.key.empty())
        {
            identityFromStore(certStore, "-kxdefault", sc);
            if (sc.certificate.empty() || sc.key.empty())
            {
                LOG_F(TAG, "no security certificate and/or key provided - aborting");
                return false;
            }
        }
        auto& tls = g_configuration.tls;
        // A missing CA is logged as an error but does not end the start, unlike a missing identity
        // above. CA certificates listed in the file are left as they are.
        if (tls.verifyPeers && tls.caCertificates.empty())
        {
            std::string elementId;
            if (certStore != nullptr && certStore->getIdOfElementWithTag("-cadefault", elementId) && !elementId.empty())
            {
                tls.caCertificates.push_back("@certstore://" + elementId);
                LOG_I(TAG, "using certstore -cadefault '%s'", elementId.c_str());
            }
            if (tls.caCertificates.empty())
            {
                LOG_E(TAG, "tls peer verification is enabled but not CA certificates available");
            }
        }
        return true;
    }

    // When it returns true the family is ifIp4 or ifIp6, which logNetworkAndRunSettings counts on
    // when it treats anything but ifIp6 as IPv4. If both are available on the interface, IPv4 is
    // chosen because it is asked about first. A family set in the file is not checked against the
    // interface.
    bool chooseIpFamily(CommandLine_t& /*cl*/)
    {
        using KS = ConfigurationObjects::KestrixServer;
        if (g_configuration.ipFamily == KS::ifIpUnspec)
        {
            if (Utils::isIpFamilyAvailableOnInterface(AF_INET, g_configuration.interfaceName.c_str()))
            {
                LOG_I(TAG, "ipFamily not specified - auto-selected ipv4");
                g_configuration.ipFamily = KS::ifIp4;
            }
            else if (Utils::isIpFamilyAvailableOnInterface(AF_INET6, g_configuration.interfaceName.c_str()))
            {
                LOG_I(TAG, "ipFamily not specified - auto-selected ipv6");
                g_configuration.ipFamily = KS::ifIp6;
            }
            else
            {
                LOG_F(TAG, "cannot determine availability of ipv4 or ipv6 - aborting");
                return false;
            }
        }
        else if (g_configuration.ipFamily != KS::ifIp4 && g_configuration.ipFamily != KS::ifIp6)
        {
            LOG_F(TAG, "invalid 'ipFamily'");
            return false;
        }
        return true;
    }

    void logNetworkAndRunSettings()
    {
        int family = (g_configuration.ipFamily == ConfigurationObjects::KestrixServer::ifIp6) ? AF_INET6 : AF_INET;
        if (!g_configuration.interfaceName.empty()) logNic("unicast", g_configuration.interfaceName, family);
        else LOG_I(TAG, "unicast nic: ALL");
        if (!g_configuration.multicastInterfaceName.empty())
            logNic("multicast", g_configuration.multicastInterfaceName, family);
        else LOG_I(TAG, "multicast nic: N/A");

        // Puts the highest threshold first, so a walk from the front meets the highest one a time
        // has reached: with 500, 250 and 100, a time of 300 ms stops at 250. The stable sort keeps
        // entries with equal thresholds in the file's order.
        std::stable_sort(g_configuration.peerRtBehaviors.begin(), g_configuration.peerRtBehaviors.end(),
                         [](const ConfigurationObjects::KestrixKxRtTimingBehavior& a,
                            const ConfigurationObjects::KestrixKxRtTimingBehavior& b) {
                             return a.atOrAboveMs > b.atOrAboveMs;
                         });
        if (g_configuration.disableLoopDetection)
        {
            LOG_W(TAG, "loop detection has been disabled - this is not advised except for troubleshooting purposes");
        }
    }

    // The server from its start to its stop; the stop runs under a monitor that ends a process
    // whose stop hangs.
    int runServer(const CommandLine_t& cl)
    {
        // A hang-up from a closing terminal does not end the server.
        signal(SIGHUP, SIG_IGN);

        // The server is destroyed explicitly on both ways out, before the library is shut down;
        // left to the end of the function, its destructor would run after deinitialize(). g_kx is
        // cleared before each reset, so that no console command reaches a destroyed object.
        std::unique_ptr<Kestrix> server(new Kestrix(&g_configuration));
        g_kx = server.get();
        if (!server->start())
        {
            g_kx = nullptr;
            server.reset();
            cleanupAfterFailure();
            return 1;
        }
        // Blocks until the run is to end. The console loop and the signal handler are handed over
        // as functions, and the lambda lets the wait see a stop raised elsewhere.
        ServiceRun::waitForStop(TAG, cl.maxRunSecs, cl.interactive, runInteractive, mySigIntHandler,
                                [] { return g_stopSignaled != 0; });

        LOG_D(TAG, "stopping...");
        // Raised before the monitor's task is submitted, because that task returns at once when it
        // finds the flag false.
        g_killProcess = true;
        // The monitor has an executor of its own, as it must keep running when the server's own
        // queues are what hangs.
        TaskExecutor stopMonitor;
        stopMonitor.setName("stopMonitor");
        stopMonitor.start(TaskExecutor::DT_NORMAL);
        stopMonitor.submit("startProduct", [] { stopMonitorTask(); });
        server->stop();
        g_kx = nullptr;
        server.reset();
        // Cleared only after the destructor has run, so a hang there is caught as well. The
        // monitor's task loops until it sees this, so stopMonitor.stop() comes afterwards.
        g_killProcess = false;
        LOG_D(TAG, "stopped");
        stopMonitor.stop();
        LibraryLifecycle::deinitialize();
        return 0;
    }
}

// The version is looked for over the whole line first, then help, and only then are the options
// checked. A line such as "-foo --help" is therefore answered with the usage and not refused. argv
// is left unchanged.
CommandLineVerdict_t judgeCommandLine(int argc, char** argv, std::string& why)
{
    why.clear();
    for (int i = 1; i < argc; i++)
    {
        if (argv[i] != nullptr && strcmp(argv[i], "--version") == 0) return clVersion;
    }
    for (int i = 1; i < argc; i++)
    {
        if (argv[i] != nullptr && isHelpArgument(argv[i])) return clHelp;
    }
    CommandLine_t cl;
    return parseCommandLine(argc, argv, cl, why, false) ? clRun : clRefused;
}

// The cause of a refusal goes to standard error and the usage to standard output. Only a refusal
// gives exit code 1; asking for the version or for help counts as success.
int answerWithoutRunning(CommandLineVerdict_t verdict, const std::string& why)
{
    switch (verdict)
    {
        case clVersion:
            printf("%s\n", KESTRIX_VERSION_TEXT);
            break;
        case clHelp:
            printf("%s\n", USAGE);
            break;
        case clRefused:
            fprintf(stderr, "kestrixd: %s\n", why.c_str());
            fflush(stderr);
            printf("%s\n", USAGE);
            break;
        case clRun:
            break;
    }
    fflush(stdout);
    return (verdict == clRefused) ? 1 : 0;
}

// Returns the process's exit code: 0 after a normal run or an answered question, 1 when the line
// is refused or the start fails. The line is parsed twice, first only to judge it and then, with
// logging up, to keep its values and wipe the password in argv.
int startProduct(int argc, char** argv)
{
    // The version, the usage and a refused line are answered before anything is made or shown.
    std::string why;
    CommandLineVerdict_t verdict = judgeCommandLine(argc, argv, why);
    if (verdict != clRun)
    {
        return answerWithoutRunning(verdict, why);
    }
    if (!startLogging())
    {
        return 1;
    }
    announceInstance();
    CommandLine_t cl;
    if (!parseCommandLine(argc, argv, cl, why, true))
    {
        // The line was judged above; only a host that changes it meanwhile gets here.
        answerWithoutRunning(clRefused, why);
        cleanupAfterFailure();
        return 1;
    }
    // Comes before the steps because loadConfiguration reads the g_cfgFile that is set here.
    applyCommandLine(cl);
    typedef bool (*Step_t)(CommandLine_t&);
    // The order matters: the second step fills g_configuration, and the three after it read or
    // complete it. A new step that needs settings from the file has to stand after
    // loadConfiguration.
    static const Step_t STEPS[] = {startCrypto, loadConfiguration, applyFipsMode, takeIdentitiesFromCertStore,
                                   chooseIpFamily};
    for (Step_t step : STEPS)
    {
        if (!step(cl))
        {
            cleanupAfterFailure();
            return 1;
        }
    }
    logNetworkAndRunSettings();
    return runServer(cl);
}

// Copies the Java arguments and starts the runner thread. The 0 it returns means that the thread
// was started, not that the server is up, since the start goes on in the background.
extern "C" JNIEXPORT jint JNICALL Java_com_quilmar_kestrix_Kestrix_startKestrix(JNIEnv* env, jobject /*obj*/,
                                                                                 jobjectArray jargs)
{
    std::lock_guard<std::mutex> g(g_jniLock);
    // One server per process: a start while the runner lives is refused.
    if (_androidRunnerThreadObject.joinable())
    {
        // A thread stays joinable after its function has returned, until it is joined. So even
        // when the server ended by itself, the host has to call stopKestrix before it can start
        // again.
        return -1;
    }
    _androidArgs.clear();
    _androidCArgs.clear();
    jsize n = (jargs != nullptr) ? env->GetArrayLength(jargs) : 0;
    for (jsize i = 0; i < n; i++)
    {
        jstring s = static_cast<jstring>(env->GetObjectArrayElement(jargs, i));
        const char* chars = (s != nullptr) ? env->GetStringUTFChars(s, nullptr) : nullptr;
        // A null element becomes an empty string, so the arguments after it keep their positions.
        _androidArgs.push_back(chars ? chars : "");
        if (chars != nullptr) env->ReleaseStringUTFChars(s, chars);
        // The reference is released in each round, because local references otherwise pile up
        // until the native call returns, and their number is limited.
        if (s != nullptr) env->DeleteLocalRef(s);
    }
    _androidArgCount = static_cast<jsize>(_androidArgs.size());
    // The pointers are taken only once all strings are stored, since a growing vector can move
    // them. They point into _androidArgs, which therefore must not change while the runner uses
    // them. &a[0] gives writable text, as the argv of a main function would.
    for (std::string& a : _androidArgs)
    {
        _androidCArgs.push_back(&a[0]);
    }
    // Ends the array with a null pointer, as is the rule for argv.
    _androidCArgs.push_back(nullptr);
    // Lowered before the thread starts; a stop left over from the previous run would otherwise end
    // the new one at once.
    g_stopSignaled = 0;
    _androidRunnerThreadObject = std::thread([] { androidRunnerThread(); });
    return 0;
}

extern "C" JNIEXPORT jint JNICALL Java_com_quilmar_kestrix_Kestrix_stopKestrix(JNIEnv* /*env*/, jobject /*obj*/)
{
    std::lock_guard<std::mutex> g(g_jniLock);
    // Raised before the join, which returns only when the runner has finished its shutdown. With
    // no runner to join the call still returns 0, so it may be repeated. After the join the thread
    // object is free for the next start.
    g_stopSignaled = 1;
    if (_androidRunnerThreadObject.joinable())
    {
        _androidRunnerThreadObject.join();
    }
    return 0;
}
