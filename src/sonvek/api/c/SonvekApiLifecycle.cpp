#include "SonvekApiLifecycle.h"

#include "ApiCallbackTable.h"
#include "ApiDevices.h"
#include "ApiLibrary.h"
#include "ApiLogging.h"
#include "ApiSubscribers.h"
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
        return SonvekApi::libraryInit(b);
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
        libraryTeardown();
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
    SonvekApi::InitializeCall_t call;
    call.callName = "sonvekInitialize";
    call.policyText = SonvekApi::copyOf(enginePolicyConfiguration);
    call.identityText = SonvekApi::copyOf(userIdentity);
    call.tempStoragePath = SonvekApi::copyOf(tempStoragePath);
    return SonvekApi::initializeEngine(call);
}

SONVEK_API int sonvekStart(void)
{
    return SonvekApi::startEngine("sonvekStart");
}

SONVEK_API int sonvekStop(void)
{
    return SonvekApi::stopEngine("sonvekStop");
}

SONVEK_API int sonvekShutdown(void)
{
    return SonvekApi::shutdownEngine("sonvekShutdown", nullptr);
}

SONVEK_API int sonvekRefreshAudioDevices(void)
{
    return SonvekApi::refreshAudioDevices("sonvekRefreshAudioDevices");
}

SONVEK_API int sonvekEnableWatchdog(int int1)
{
    return SonvekApi::enableWatchdog("sonvekEnableWatchdog", int1);
}

SONVEK_API int sonvekPlatformNotifyChanges(const char* jsonChangesArray)
{
    return SonvekApi::platformNotifyChanges("sonvekPlatformNotifyChanges", jsonChangesArray);
}

SONVEK_API int sonvekEnableNotifications(int int1)
{
    return SonvekApi::enableNotifications(int1);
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
