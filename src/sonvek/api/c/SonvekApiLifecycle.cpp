/*
 * Sets up and takes down the library for C hosts and exports the calls that move the engine
 * through its life. libraryInit connects the C event subscribers and network device hooks to the
 * shared layer, and sonvekInitialize runs it before it builds the engine's start-up data. The
 * initialize, start, stop and shutdown calls hold a LifeCallScope for their whole length; the
 * others here do not. libraryUnload stops the engine first and tears the library down only if that
 * succeeded.
 */
#include "SonvekApiLifecycle.h"

#include "ApiCallGuard.h"
#include "ApiCallbackTable.h"
#include "ApiDevices.h"
#include "ApiEngineLife.h"
#include "ApiLibrary.h"
#include "ApiLogging.h"
#include "ApiSubscribers.h"
#include "HostNetworkDeviceCalls.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"

#include <string>

namespace SonvekApi
{
    bool libraryInit()
    {
        Binding_t b;
        b.engineEvents = &g_en;
        b.groupEvents = &g_gn;
        b.bridgeEvents = &g_bn;
        b.kestrixEvents = &g_kxn;
        b.recordingEvents = &g_arn;
        b.install = HostNetworkDeviceCalls::install;
        b.uninstall = HostNetworkDeviceCalls::uninstall;
        // This is the overload that takes a binding, not a call to this function itself. On false
        // the exit hook is not registered, and sonvekInitialize reports a general failure.
        if (!SonvekApi::libraryInit(b))
        {
            return false;
        }
        // As the library loads, so that a host's own clean-up at exit, registered later, still finds
        // the engine.
        endEngineAtProcessExit();
        return true;
    }

    void libraryUnload()
    {
        // Unloading a library that was never set up does nothing, so the flag below is not raised
        // either.
        if (!g_libraryInitCalled.load())
        {
            return;
        }
        // Raised before the engine is stopped, so that threads still at work can see the unload
        // coming. Neither path in this function lowers it again.
        g_unloading.store(true);
        if (!unloadEngine("sonvekShutdown", nullptr))
        {
            // The process ends around a running engine (exit() inside an event): the host hears no
            // more events, and the logger, the globals and the rest stay for the engine's threads.
            g_moduleAllowsNotifications.store(false);
            return;
        }
        // Reached only once unloadEngine has succeeded; earlier, the engine's threads could still
        // be using what this takes away.
        libraryTeardown();
    }
}

extern "C" {

// Each life call counts itself first: whatever its locals free on the way out happens inside it.
SONVEK_API int sonvekInitialize(const char* enginePolicyConfiguration, const char* userIdentity,
                                const char* tempStoragePath)
{
    // Outside the try block on purpose: the handler and its failedCall also run before the scope
    // ends.
    SonvekApi::LifeCallScope scope;
    try
    {
        // Run on every initialize, which is harmless once the set-up is done, so a host need not
        // have called libraryInit from load code.
        if (!SonvekApi::libraryInit())
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        SonvekApi::noteProcessExitFromHere();
        SonvekApi::InitializeCall_t call;
        call.callName = "sonvekInitialize";
        call.policyText = SonvekApi::copyOf(enginePolicyConfiguration);
        call.identityText = SonvekApi::copyOf(userIdentity);
        call.tempStoragePath = SonvekApi::copyOf(tempStoragePath);
        return SonvekApi::initializeEngine(call);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekInitialize");
    }
}

SONVEK_API int sonvekStart(void)
{
    SonvekApi::LifeCallScope scope;
    try
    {
        return SonvekApi::startEngine("sonvekStart");
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekStart");
    }
}

SONVEK_API int sonvekStop(void)
{
    SonvekApi::LifeCallScope scope;
    try
    {
        return SonvekApi::stopEngine("sonvekStop");
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekStop");
    }
}

SONVEK_API int sonvekShutdown(void)
{
    SonvekApi::LifeCallScope scope;
    try
    {
        return SonvekApi::shutdownEngine("sonvekShutdown", nullptr);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekShutdown");
    }
}

// This call and those after it take no LifeCallScope, so they are not counted as life calls.
SONVEK_API int sonvekRefreshAudioDevices(void)
{
    try
    {
        return SonvekApi::refreshAudioDevices("sonvekRefreshAudioDevices");
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekRefreshAudioDevices");
    }
}

SONVEK_API int sonvekEnableWatchdog(int int1)
{
    try
    {
        return SonvekApi::enableWatchdog("sonvekEnableWatchdog", int1);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekEnableWatchdog");
    }
}

SONVEK_API int sonvekPlatformNotifyChanges(const char* jsonChangesArray)
{
    try
    {
        return SonvekApi::platformNotifyChanges("sonvekPlatformNotifyChanges", jsonChangesArray);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekPlatformNotifyChanges");
    }
}

SONVEK_API int sonvekEnableNotifications(int int1)
{
    try
    {
        return SonvekApi::enableNotifications(int1);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekEnableNotifications");
    }
}

// Needs no initialized library, so a host can register before sonvekInitialize and miss no early
// events. The table is copied, so the host's struct need not outlive the call.
SONVEK_API int sonvekRegisterEventCallbacks(const SonvekEvents_t* pEvents)
{
    try
    {
        // A null table is refused and the one registered before stays in force.
        if (pEvents == nullptr)
        {
            return SONVEK_RESULT_INVALID_PARAMETERS;
        }
        // Fields are replaced one at a time, so a delivery running meanwhile may find some new
        // callbacks and some old ones. Events already queued use whatever is stored when they are
        // delivered.
        SonvekApi::storeEvents(*pEvents);
        return SONVEK_RESULT_OK;
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekRegisterEventCallbacks");
    }
}

}
