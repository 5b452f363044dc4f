#include "SonvekApiLifecycle.h"

#include "ApiApplicationTimer.h"
#include "ApiArgumentLogging.h"
#include "ApiLogging.h"
#include "MyAudioRecordingNotifications.h"
#include "ApiRunState.h"
#include "ApiSubscribers.h"
#include "ConfigurationObjects.h"
#include "Crypto.h"
#include "Engine.h"
#include "EngineHostHooks.h"
#include "G711.h"
#include "GlobalVars.h"
#include "ILogger.h"
#include "LibraryLifecycle.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"
#include "TaskExecutor.h"
#include "UtilsFiles.h"
#include "UtilsNet.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace
{
    const char* TAG = SonvekApi::TAG;
    const char* VERSION = "1.255.9095";
#ifdef NDEBUG
    const char* BUILD_TYPE = "[RELEASE]";
#else
    const char* BUILD_TYPE = "[DEBUG]";
#endif
    const char* PLATFORM = "linux-x86_64";
    const char* BUILD_HOST = "cmake";

    void apiNotifyDatabaseNeedsCleaning()
    {
        Engine* e = g_pEngine.load();
        if (e != nullptr)
        {
            e->setDatabaseNeedsCleaning();
        }
    }

    // Where a text cannot be read, the parser's byte position says where without showing the text
    // (a policy or identity can hold a private key).
    size_t parserPosition(const std::string& text)
    {
        try
        {
            nlohmann::json parsed = nlohmann::json::parse(text);
            (void)parsed;
        }
        catch (const nlohmann::json::parse_error& e)
        {
            return e.byte;
        }
        catch (...)
        {
        }
        return 0;
    }

    std::string joined(const std::vector<std::string>& v)
    {
        std::string s;
        for (const std::string& a : v)
        {
            if (!s.empty()) s += ", ";
            s += a;
        }
        return s;
    }


    void waitForHostAudioToLeave()
    {
        if (g_globalVars == nullptr)
        {
            return;
        }
        g_globalVars->allowInternalReadAndWriteAudio.exchange(false);
        while (g_globalVars->inInternalReadAudio.load())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Takes down what a failed initialisation built, so that the library is plainly not
    // initialised again.
    void tearDownQueuesAndEngine()
    {
        TaskExecutor* callQ = g_apiCallTaskExecutor.load();
        if (callQ != nullptr)
        {
            callQ->submitAndWait("sonvekShutdown", []() {
                Engine* e = g_pEngine.exchange(nullptr);
                if (e != nullptr)
                {
                    e->stop();
                    e->performCleanup();
                    delete e;
                }
            });
            callQ->stop();
            g_apiCallTaskExecutor.store(nullptr);
            delete callQ;
        }

        TaskExecutor* notifyQ = g_notificationTaskExecutor.load();
        if (notifyQ != nullptr)
        {
            // What is queued (the stopped event, the last log lines) still reaches the host.
            notifyQ->submitAndWait("sonvekShutdown.drain", []() {});
            SonvekApi::closeLogDelivery();
            notifyQ->stop();
            g_notificationTaskExecutor.store(nullptr);
            delete notifyQ;
        }
    }
}

namespace SonvekApi
{
    const char* runStateName(int rs)
    {
        switch (rs)
        {
            case rsStopped: return "rsStopped";
            case rsStarting: return "rsStarting";
            case rsStarted: return "rsStarted";
            case rsStopping: return "rsStopping";
            default: return "***UNKNOWN***";
        }
    }

    void changeRunState(RunState_t newState)
    {
        if (g_globalVars == nullptr)
        {
            return;
        }
        RunState_t current = g_globalVars->runState.load();
        if (current != newState && g_logger != nullptr && !g_unloading.load())
        {
            g_logger->i(TAG, "run state transitioning from %s to %s", runStateName(current), runStateName(newState));
        }
        g_globalVars->runState.store(newState);
    }

    void changeRunStateUnlessStopped(RunState_t newState)
    {
        if (g_globalVars == nullptr || g_globalVars->runState.load() == rsStopped)
        {
            return;
        }
        changeRunState(newState);
    }

    bool libraryInit()
    {
        if (g_libraryInitCalled.load())
        {
            return true;
        }
        g_libraryInitCalled.store(true);
        g_unloading.store(false);

        if (!LibraryLifecycle::initialize())
        {
            return false;
        }

        g_moduleAllowsNotifications.store(true);
        g_appAllowsNotifications.store(true);

        g711_tableinit();

        EngineHostHooks_t hooks;
        hooks.notifyInterfaceThatEngineHasStopped = apiNotifyInterfaceThatEngineHasStopped;
        hooks.logArguments = apiLogArguments;
        hooks.notifyDatabaseNeedsCleaning = apiNotifyDatabaseNeedsCleaning;
        EngineSetHostHooks(hooks);
        return true;
    }

    void libraryUnload()
    {
        if (!g_libraryInitCalled.load())
        {
            return;
        }
        g_unloading.store(true);
        internalStop(true);
        sonvekShutdown();
        g_libraryInitCalled.store(false);
        EngineSetHostHooks(EngineHostHooks_t());
        LibraryLifecycle::deinitialize();
        discardHeldBackLogLines();
    }

    int internalStop(bool sync)
    {
        if (g_logger) g_logger->d(TAG, "_internal_sonvekStop");
        waitForHostAudioToLeave();
        if (!isInitialized())
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        RunState_t rs = g_globalVars->runState.load();
        if (rs == rsStopped || rs == rsStopping)
        {
            return SONVEK_RESULT_NOT_STARTED;
        }
        changeRunState(rsStopping);

        // The engine's stop first queues the deletion of every group, then stops and, when it had
        // started, raises the stopped event and returns the run state to stopped.
        TaskExecutor* q = g_apiCallTaskExecutor.load();
        bool queued = q->submit(
            "_internal_sonvekStop",
            []() {
                Engine* e = g_pEngine.load();
                if (e != nullptr)
                {
                    e->deleteAllGroups();
                    e->stop();
                }
                changeRunState(rsStopped);
            },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX);
        if (!queued)
        {
            changeRunState(rsStopped);
        }

        if (sync)
        {
            while (g_globalVars->runState.load() != rsStopped)
            {
                if (g_logger) g_logger->d(TAG, "_internal_sonvekStop waiting for stopped state");
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return SONVEK_RESULT_OK;
    }
}

extern "C" {

SONVEK_API int sonvekInitialize(const char* enginePolicyConfiguration, const char* userIdentity,
                                const char* tempStoragePath)
{
    if (!SonvekApi::libraryInit())
    {
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
    if (g_logger != nullptr)
    {
        g_logger->enable();
        g_logger->d(TAG, "sonvekInitialize");
    }

    int osMajor = 0, osMinor = 0, osPatch = 0;
    Utils::getOsVersion(&osMajor, &osMinor, &osPatch);

    if (!Crypto::isOk())
    {
        if (g_logger) g_logger->e(TAG, "crypto module initialization failed");
        return SONVEK_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED;
    }

    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr)
    {
        strcpy(cwd, "./");
    }

    if (g_apiCallTaskExecutor.load() != nullptr || g_notificationTaskExecutor.load() != nullptr)
    {
        if (g_logger) g_logger->e(TAG, "already initialized");
        return SONVEK_RESULT_ALREADY_INITIALIZED;
    }

    struct rlimit rl;
    int maxFds = (getrlimit(RLIMIT_NOFILE, &rl) == 0) ? static_cast<int>(rl.rlim_cur) : -1;
    if (g_logger)
    {
        g_logger->i(TAG,
                    "Sonvek Engine version %s %s for %s v%d.%d.%d, build time %s @ %s, bh='%s', cpu=%d, mdf=%d, pid=%d, "
                    "cwd='%s'",
                    VERSION, BUILD_TYPE, PLATFORM, osMajor, osMinor, osPatch, __DATE__, __TIME__, BUILD_HOST,
                    static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), maxFds, static_cast<int>(getpid()), cwd);
    }

    std::string policyText(enginePolicyConfiguration ? enginePolicyConfiguration : "");
    std::string identityText(userIdentity ? userIdentity : "");
    std::string tempPath(tempStoragePath ? tempStoragePath : "");

    ConfigurationObjects::EnginePolicy policy;
    if (!policy.deserialize(policyText.c_str()))
    {
        if (g_logger)
        {
            g_logger->e(TAG, "cannot deserialize engine policy (%zu bytes, parser position %zu)", policyText.size(),
                        parserPosition(policyText));
        }
        return SONVEK_RESULT_INVALID_PARAMETERS;
    }
    ConfigurationObjects::Identity identity;
    if (!identity.deserialize(identityText.c_str()))
    {
        if (g_logger)
        {
            g_logger->e(TAG, "cannot deserialize user identity (%zu bytes, parser position %zu)", identityText.size(),
                        parserPosition(identityText));
        }
        return SONVEK_RESULT_INVALID_PARAMETERS;
    }

    if (policy.networking.defaultNic.empty())
    {
        Utils::NetworkInterfaceInfo ni;
        if (Utils::getFirstViableNic(ni, AF_INET))
        {
            if (g_logger)
            {
                g_logger->i(TAG,
                            "nic: name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
                            "supportsMulticast=%d",
                            ni._name, ni._friendlyName, ni._description, ni._family, joined(ni._allAddresses).c_str(),
                            ni._isAvailable ? 1 : 0, ni._isLoopback ? 1 : 0, ni._supportsMulticast ? 1 : 0);
            }
            policy.networking.defaultNic = ni._name;
        }
        else
        {
            if (g_logger)
            {
                g_logger->f(TAG, "no viable nics found - following nics are present:");
                for (const Utils::NetworkInterfaceInfo& n : Utils::getNics())
                {
                    g_logger->f(TAG,
                                "name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
                                "supportsMulticast=%d",
                                n._name, n._friendlyName, n._description, n._family, joined(n._allAddresses).c_str(),
                                n._isAvailable ? 1 : 0, n._isLoopback ? 1 : 0, n._supportsMulticast ? 1 : 0);
                }
            }
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
    }

    TaskExecutor* callQ = new TaskExecutor();
    callQ->setName("apiCallQ");
    callQ->start(TaskExecutor::DT_NORMAL);
    TaskExecutor* notifyQ = new TaskExecutor();
    notifyQ->setName("apiNotificationQ");
    notifyQ->start(TaskExecutor::DT_NORMAL);
    g_apiCallTaskExecutor.store(callQ);
    g_notificationTaskExecutor.store(notifyQ);

    uint64_t dropped = SonvekApi::openLogDelivery(notifyQ);
    if (dropped != 0 && g_logger)
    {
        g_logger->w(TAG, "%llu log lines were dropped while no host queue could take them",
                    static_cast<unsigned long long>(dropped));
    }

    std::string policyOut = policy.serialize(-1);
    std::string identityOut = identity.serialize(-1);

    int rcValue = SONVEK_RESULT_GENERAL_FAILURE;
    callQ->submitAndWait("sonvekInitialize", [&rcValue, policyOut, identityOut, tempPath]() {
        Engine* e = nullptr;
        try
        {
            e = new Engine();
        }
        catch (const std::exception& ex)
        {
            if (g_logger) g_logger->e(TAG, "engine construction failed: %s", ex.what());
            return;
        }
        g_pEngine.store(e);
        try
        {
            e->performInitialization();
            e->setCertStore(g_globalVars->certStore);
            e->setEngineNotificationSubscriber(&g_en);
            e->setGroupNotificationSubscriber(&g_gn);
            e->setBridgeNotificationSubscriber(&g_bn);
            e->setKestrixNotificationSubscriber(&g_kxn);
            e->setAudioRecordingNotificationSubscriber(&g_arn);
            e->setTempStoragePath(tempPath.c_str());
            e->setUserIdentity(identityOut.c_str());
            if (e->setPolicy(policyOut.c_str()))
            {
                rcValue = SONVEK_RESULT_OK;
            }
        }
        catch (const std::exception& ex)
        {
            if (g_logger) g_logger->e(TAG, "engine initialization failed: %s", ex.what());
        }
        catch (...)
        {
            if (g_logger) g_logger->e(TAG, "engine initialization failed");
        }
    });

    if (rcValue != SONVEK_RESULT_OK)
    {
        tearDownQueuesAndEngine();
    }
    return rcValue;
}

SONVEK_API int sonvekStart(void)
{
    if (!SonvekApi::initializationCheck("sonvekStart"))
    {
        return SONVEK_RESULT_NOT_INITIALIZED;
    }
    RunState_t rs = g_globalVars->runState.load();
    if (rs == rsStarting || rs == rsStarted)
    {
        if (g_logger) g_logger->w(TAG, "already started or starting in %s", "sonvekStart");
        return SONVEK_RESULT_ALREADY_STARTED;
    }
    SonvekApi::changeRunState(rsStarting);
    if (g_logger) g_logger->d(TAG, "sonvekStart");

    TaskExecutor* callQ = g_apiCallTaskExecutor.load();
    bool ran = callQ->submitAndWait("sonvekStart", []() {
        Engine* e = g_pEngine.load();
        if (e != nullptr)
        {
            e->start();
            SonvekApi::reattachApplicationTimer(e);
        }
    });
    if (!ran)
    {
        SonvekApi::changeRunState(rsStopped);
        return SONVEK_RESULT_GENERAL_FAILURE;
    }

    SonvekApi::changeRunState(rsStarted);
    g_globalVars->allowInternalReadAndWriteAudio.store(true);
    g_en.onEngineStarted(nullptr);
    return SONVEK_RESULT_OK;
}

SONVEK_API int sonvekStop(void)
{
    if (!SonvekApi::initializationCheck("sonvekStop"))
    {
        return SONVEK_RESULT_NOT_INITIALIZED;
    }
    if (g_logger) g_logger->d(TAG, "sonvekStop");
    RunState_t rs = g_globalVars->runState.load();
    if (rs == rsStopped || rs == rsStopping)
    {
        if (g_logger) g_logger->w(TAG, "already stopped or stopping in %s", "sonvekStop");
        return SONVEK_RESULT_NOT_STARTED;
    }
    return SonvekApi::internalStop(false);
}

SONVEK_API int sonvekShutdown(void)
{
    waitForHostAudioToLeave();
    if (!SonvekApi::isInitialized())
    {
        return SONVEK_RESULT_NOT_INITIALIZED;
    }
    if (g_logger) g_logger->d(TAG, "sonvekShutdown");
    SonvekApi::internalStop(true);
    tearDownQueuesAndEngine();
    if (g_logger)
    {
        g_logger->disable();
    }
    return SONVEK_RESULT_OK;
}

SONVEK_API int sonvekRefreshAudioDevices(void)
{
    if (!SonvekApi::initializationCheck("sonvekRefreshAudioDevices"))
    {
        return SONVEK_RESULT_NOT_INITIALIZED;
    }
    if (!SonvekApi::startedCheck("sonvekRefreshAudioDevices"))
    {
        return SONVEK_RESULT_NOT_STARTED;
    }
    if (g_logger) g_logger->d(TAG, "sonvekRefreshAudioDevices");
    return SonvekApi::queueEngineCall("sonvekRefreshAudioDevices", [](Engine* e) { e->refreshAudioDevices(); });
}

SONVEK_API int sonvekEnableWatchdog(int int1)
{
    if (!SonvekApi::initializationCheck("sonvekEnableWatchdog"))
    {
        return SONVEK_RESULT_NOT_INITIALIZED;
    }
    if (g_logger) g_logger->d(TAG, "sonvekEnableWatchdog(%d)", int1);
    return SonvekApi::queueEngineCall("sonvekEnableWatchdog", [int1](Engine* e) { e->enableWatchdog(int1 != 0); },
                           TaskExecutor::QF_AT_FRONT);
}

SONVEK_API int sonvekPlatformNotifyChanges(const char* jsonChangesArray)
{
    if (!SonvekApi::initializationCheck("sonvekPlatformNotifyChanges"))
    {
        return SONVEK_RESULT_NOT_INITIALIZED;
    }
    if (g_logger) g_logger->d(TAG, "sonvekPlatformNotifyChanges()");
    return SonvekApi::queueEngineCall("sonvekPlatformNotifyChanges",
                           [changes = std::string(jsonChangesArray ? jsonChangesArray : "")](Engine* e) {
                               e->platformNotifyChanges(changes.c_str());
                           });
}

SONVEK_API int sonvekEnableNotifications(int int1)
{
    g_appAllowsNotifications.store(int1 != 0);
    return SONVEK_RESULT_OK;
}

SONVEK_API int sonvekRegisterEventCallbacks(const SonvekEvents_t* pEvents)
{
    if (pEvents == nullptr)
    {
        return SONVEK_RESULT_INVALID_PARAMETERS;
    }
    SonvekApi::storeEvents(*pEvents);
    return SONVEK_RESULT_OK;
}

}
