#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class ApplicationHighResTimerNotification;
class CertStore;
class UrlRetriever;

typedef enum
{
    rsStopped = 0,
    rsStarting = 1,
    rsStarted = 2,
    rsStopping = 3
} RunState_t;

// The one object of process-wide state. Library initialisation creates it before anything else and
// library exit deletes it last.
class GlobalVars
{
public:
    GlobalVars();
    virtual ~GlobalVars();

    std::recursive_mutex                discoveryManager_lock;          // guards the two retriever collections
    std::set<UrlRetriever*>             discoveryManager_retrievers;    // borrowed: the discovery manager owns them
    std::vector<UrlRetriever*>          discoveryManager_retrieverTrash;

    std::string                         classesForLogArg;               // upper-cased SONVEK_LOG_ARGS_CLASSES

    std::atomic<bool>                   allowInternalReadAndWriteAudio{false};
    std::atomic<bool>                   inInternalReadAudio{false};

    CertStore*                          certStore = nullptr;            // owned: the library certificate store

    std::atomic<RunState_t>             runState{rsStopped};

    // Counted reference held for the API's record of the application timer; released here.
    ApplicationHighResTimerNotification* appHighResTimerNotification = nullptr;

    std::atomic<bool>                   networkAvailable{true};

private:
    GlobalVars(const GlobalVars&) = delete;
    GlobalVars& operator=(const GlobalVars&) = delete;
};

extern GlobalVars* g_globalVars;
