#pragma once

// The bridge service's process entry: the command line, the configuration, one BridgeServer run in
// one of three modes, and the guarded stop (log tag "main").

#include "ConfigurationObjectsBridgingServer.h"

#include <atomic>
#include <cstdint>
#include <string>

class BridgeServer;

namespace ConfigurationObjects
{
    class Kestrix;
}

constexpr const char* SONVEKBRIDGE_VERSION_TEXT = "0.1.0";

extern ConfigurationObjects::BridgingServerConfiguration g_configuration;
extern BridgeServer* g_bs;
extern bool g_started;
extern std::atomic<bool> g_stopSignaled;     // set by signals, the console and the Java stop; never cleared
extern std::atomic<bool> g_killProcess;      // true while the stop sequence runs
extern char g_cfgFile[4097];
extern const char* g_id;
extern const char* g_certStore;
extern const char* g_certStorePwd;
extern const char* g_kxFile;
extern ConfigurationObjects::Kestrix* g_pKxOverride;   // the relay entry every group gets; null when none
extern char g_instanceId[64];
extern uint64_t gg_processStartTs;

int startProduct(int argc, char** argv);
bool loadOverrideKx(const char* pszFn);
void runInteractive();
void mySigIntHandler(int sig);
void signalStop();
void showUsage();
void processInit();
void processDeinit();

namespace BridgeEntry
{
    typedef enum
    {
        clRun = 0,
        clVersion,      // the version was printed: exit 0
        clUsage         // the usage line was printed: exit 1
    } CommandLineOutcome_t;

    struct CommandLine_t
    {
        bool interactive = false;
        long maxRunSecs = 0;
    };

    // Start-up steps 4 and 5: the logging environment, then the arguments from argv[1] on, each
    // taking effect in turn (the logger's level, syslog and descriptor at once; the rest into the
    // process globals and *out).
    CommandLineOutcome_t applyEnvironmentAndCommandLine(int argc, char** argv, CommandLine_t* out);

    // One console line; false when the console is to end.
    bool consoleExecute(const std::string& line);
}
