#pragma once

#include "ConfigurationObjectsKestrixServer.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class Kestrix;

constexpr const char* KESTRIX_VERSION_TEXT = "0.1.0";

// The relay server's process entry: command line, configuration loading, the console and the Java
// host's natives. Runs on: the runner thread (the program's main thread, or the Java host's runner),
// which also reads the console.

// Process-wide state of the relay server's entry.
extern ConfigurationObjects::KestrixServer g_configuration;
extern Kestrix* g_kx;
extern char g_cfgFile[4097];
extern char g_instanceId[64];
extern std::vector<std::string> g_initialCommands;
extern std::atomic<int> g_stopSignaled;
extern std::atomic<bool> g_killProcess;
extern uint64_t gg_processStartTs;

int startProduct(int argc, char** argv);

typedef enum
{
    clRun = 0,      // a run of the server
    clVersion,      // "--version", anywhere on the line
    clHelp,         // "-h", "--help" or "-?"
    clRefused       // an argument the usage line does not name, or a value it cannot take
} CommandLineVerdict_t;

// What a command line asks for, judged without acting on any of it; a refusal's cause goes in why.
CommandLineVerdict_t judgeCommandLine(int argc, char** argv, std::string& why);

// Prints the answer to a line that asks for no run (the version, the usage, or the refusal's cause
// with the usage) and returns the exit code: 1 for a refusal, 0 otherwise.
int answerWithoutRunning(CommandLineVerdict_t verdict, const std::string& why);

bool loadConfig(const char* pszFn, ConfigurationObjects::KestrixServer* pConfig, const char* id, const char* listenPort,
                const char* certStore, const char* certStorePwd);
bool validateConfig(ConfigurationObjects::KestrixServer* pConfig);
void showNics();
void runInteractive();
void signalStop();
void mySigIntHandler(int sig);

typedef enum
{
    ccIgnored = 0,
    ccEmpty,
    ccHelp,
    ccQuit,
    ccShell,
    ccClear,
    ccLine,
    ccLogMute,
    ccLogUnmute,
    ccStart,
    ccStop,
    ccStats,
    ccConnections,
    ccRouting,
    ccConfiguration,
    ccFunctionCounts,
    ccDevTest
} ConsoleCommand_t;

// What a console line asks for; shellCommand receives the text of "!" lines, devTest the number
// after the grave accent. At most 1023 characters of the line count, as the console reads them.
ConsoleCommand_t consoleParse(const char* line, std::string& shellCommand, int& devTest);

// One console line; false when the console is to end ("q").
bool consoleExecute(const char* line);
