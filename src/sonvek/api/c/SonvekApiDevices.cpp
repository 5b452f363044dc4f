#include "ApiApplicationTimer.h"
#include "ApiResultString.h"
#include "ApplicationHighResTimerNotification.h"
#include "ConfigurationObjects.h"
#include "Engine.h"
#include "GlobalVars.h"
#include "ILogger.h"
#include "RefPtr.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"
#include "TaskExecutor.h"
#include "UtilsNet.h"

#include <mutex>
#include <string>

namespace
{
    const char* TAG = SonvekApi::TAG;
    const char* VERSION = "1.255.9095";
    constexpr uint64_t NANOS_PER_MILLI = 1000000ULL;

    // Guards GlobalVars::appHighResTimerNotification: the host's thread sets and clears it while the
    // engine's thread reads it for every tick.
    std::mutex g_appTimerLock;

    ApplicationHighResTimerNotification*& appTimerRecord()
    {
        return g_globalVars->appHighResTimerNotification;
    }

    // Every tick goes to the callback of the registration that is current when it is delivered, so
    // none reaches the host after it has unregistered.
    void onHighResolutionTimerTick(int tickType, uint64_t /*durationNanos*/, uint64_t ticksSoFar)
    {
        PFN_SONVEK_HIGH_RES_TIMER_TICK fn = nullptr;
        {
            std::lock_guard<std::mutex> g(g_appTimerLock);
            if (g_globalVars != nullptr && appTimerRecord() != nullptr)
            {
                fn = reinterpret_cast<PFN_SONVEK_HIGH_RES_TIMER_TICK>(appTimerRecord()->getNorthboundFn());
            }
        }
        if (fn != nullptr)
        {
            fn(static_cast<uint32_t>(tickType), ticksSoFar);
        }
    }

    // The engine work of the two timer calls, in call order on "apiCallQ". The task's holder keeps
    // the registration alive even when the queue drops the task unrun.
    void queueTimerTask(const char* name, RefPtr<ApplicationHighResTimerNotification> n, bool add)
    {
        TaskExecutor* q = g_apiCallTaskExecutor.load();
        if (q == nullptr)
        {
            return;
        }
        q->submit(
            name,
            [n, add]() {
                Engine* e = g_pEngine.load();
                if (e == nullptr)
                {
                    return;
                }
                if (add)
                {
                    e->registerForCoreTimer(n.get(), n->getDurationNanos());
                }
                else
                {
                    e->unregisterFromHigResTimer(n.get(), n->getDurationNanos());
                }
            },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX);
    }
}

namespace SonvekApi
{
    void reattachApplicationTimer(Engine* e)
    {
        if (e == nullptr || g_globalVars == nullptr)
        {
            return;
        }
        RefPtr<ApplicationHighResTimerNotification> n;
        {
            std::lock_guard<std::mutex> g(g_appTimerLock);
            n = RefPtr<ApplicationHighResTimerNotification>(appTimerRecord());
        }
        if (n.get() != nullptr)
        {
            e->registerForCoreTimer(n.get(), n->getDurationNanos());
        }
    }
}

extern "C" {

SONVEK_API int16_t sonvekAudioDeviceRegister(const char* jsonConfiguration, PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl)
{
    try
    {
        if (!SonvekApi::initializationCheck("sonvekAudioDeviceRegister"))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        const char* json = jsonConfiguration ? jsonConfiguration : "";
        if (g_logger) g_logger->d(TAG, "sonvekAudioDeviceRegister(%s)", json);
        Engine* e = g_pEngine.load();
        return (e != nullptr) ? e->audioDeviceRegister(json, pfnCtl) : SONVEK_AUDIO_DEVICE_INVALID_CONFIGURATION;
    }
    catch (...)
    {
        return SONVEK_AUDIO_DEVICE_GENERAL_ERROR;
    }
}

SONVEK_API int16_t sonvekAudioDeviceUnregister(int16_t deviceId)
{
    try
    {
        if (!SonvekApi::initializationCheck("sonvekAudioDeviceUnregister"))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        if (g_logger) g_logger->d(TAG, "sonvekAudioDeviceUnregister(%d)", deviceId);
        Engine* e = g_pEngine.load();
        if (e != nullptr)
        {
            e->audioDeviceUnregister(deviceId);
        }
        return SONVEK_AUDIO_DEVICE_RESULT_OK;
    }
    catch (...)
    {
        return SONVEK_AUDIO_DEVICE_GENERAL_ERROR;
    }
}

SONVEK_API int16_t sonvekAudioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* buffer,
                                                size_t samples)
{
    try
    {
        if (!SonvekApi::initializationCheck("sonvekAudioDeviceWriteBuffer"))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        Engine* e = g_pEngine.load();
        return (e != nullptr) ? e->audioDeviceWriteBuffer(deviceId, instanceId, buffer, samples)
                              : SONVEK_AUDIO_DEVICE_GENERAL_ERROR;
    }
    catch (...)
    {
        return SONVEK_AUDIO_DEVICE_GENERAL_ERROR;
    }
}

SONVEK_API int16_t sonvekAudioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t samples)
{
    try
    {
        if (!SonvekApi::initializationCheck("sonvekAudioDeviceReadBuffer"))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        Engine* e = g_pEngine.load();
        return (e != nullptr) ? e->audioDeviceReadBuffer(deviceId, instanceId, buffer, samples)
                              : SONVEK_AUDIO_DEVICE_INVALID_COMBINED_DEVICE_ID_AND_INSTANCE_ID;
    }
    catch (...)
    {
        return SONVEK_AUDIO_DEVICE_GENERAL_ERROR;
    }
}

SONVEK_API int16_t sonvekNetworkDeviceRegister(const char* jsonConfiguration, PFN_SONVEK_NETWORK_DEVICE_CTL pfnCtl)
{
    try
    {
        if (!SonvekApi::initializationCheck("sonvekNetworkDeviceRegister"))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        const char* json = jsonConfiguration ? jsonConfiguration : "";
        if (g_logger) g_logger->d(TAG, "sonvekNetworkDeviceRegister(%s)", json);
        Engine* e = g_pEngine.load();
        return (e != nullptr) ? e->networkDeviceRegister(json, pfnCtl) : SONVEK_NETWORK_DEVICE_INVALID_CONFIGURATION;
    }
    catch (...)
    {
        return SONVEK_NETWORK_DEVICE_GENERAL_ERROR;
    }
}

SONVEK_API int16_t sonvekNetworkDeviceUnregister(int16_t deviceId)
{
    try
    {
        if (!SonvekApi::initializationCheck("sonvekNetworkDeviceUnregister"))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        if (g_logger) g_logger->d(TAG, "sonvekNetworkDeviceUnregister(%d)", deviceId);
        Engine* e = g_pEngine.load();
        if (e != nullptr)
        {
            e->networkDeviceUnregister(deviceId);
        }
        return SONVEK_NETWORK_DEVICE_RESULT_OK;
    }
    catch (...)
    {
        return SONVEK_NETWORK_DEVICE_GENERAL_ERROR;
    }
}

SONVEK_API const char* sonvekGetAudioDevices(void)
{
    _thread_local_stringReturnValue.clear();
    try
    {
        Engine* e = g_pEngine.load();
        if (!SonvekApi::isInitialized() || e == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "not initialized");
            return _thread_local_stringReturnValue.c_str();
        }
        e->getAudioDevicesJson(&_thread_local_stringReturnValue);
    }
    catch (...)
    {
        _thread_local_stringReturnValue.clear();
    }
    return _thread_local_stringReturnValue.c_str();
}

SONVEK_API const char* sonvekGetNetworkInterfaceDevices(void)
{
    _thread_local_stringReturnValue.clear();
    try
    {
        ConfigurationObjects::ListOfNetworkInterfaceDevice list;
        for (const Utils::NetworkInterfaceInfo& ni : Utils::getNics())
        {
            ConfigurationObjects::NetworkInterfaceDevice d;
            d.name = ni._name;
            d.friendlyName = ni._friendlyName;
            d.description = ni._description;
            d.family = ni._family;
            d.address = ni._address;
            d.available = ni._isAvailable;
            d.isLoopback = ni._isLoopback;
            d.supportsMulticast = ni._supportsMulticast;
            list.list.push_back(d);
        }
        _thread_local_stringReturnValue = list.serialize(-1);
    }
    catch (...)
    {
        _thread_local_stringReturnValue.clear();
    }
    return _thread_local_stringReturnValue.c_str();
}

SONVEK_API const char* sonvekGetHardwareReport(void)
{
    _thread_local_stringReturnValue.clear();
    if (g_logger) g_logger->d(TAG, "sonvekGetHardwareReport()");
    return _thread_local_stringReturnValue.c_str();
}

SONVEK_API const char* sonvekGetVersion(void)
{
    return VERSION;
}

SONVEK_API int sonvekUnregisterFromHighResolutionTimerNative(void)
{
    try
    {
        if (!SonvekApi::initializationCheck("sonvekUnregisterFromHighResolutionTimerNative"))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        if (!SonvekApi::startedCheck("sonvekUnregisterFromHighResolutionTimerNative"))
        {
            return SONVEK_RESULT_NOT_STARTED;
        }
        if (g_logger) g_logger->d(TAG, "sonvekUnregisterFromHighResolutionTimerNative()");

        RefPtr<ApplicationHighResTimerNotification> n;
        {
            std::lock_guard<std::mutex> g(g_appTimerLock);
            if (appTimerRecord() == nullptr)
            {
                return SONVEK_RESULT_OK;
            }
            // The record's own reference passes to the task.
            n = RefPtr<ApplicationHighResTimerNotification>::adopt(appTimerRecord());
            appTimerRecord() = nullptr;
        }
        queueTimerTask("sonvekUnregisterFromHighResolutionTimerNative", std::move(n), false);
        return SONVEK_RESULT_OK;
    }
    catch (...)
    {
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
}

SONVEK_API int sonvekRegisterForHighResolutionTimerNative(uint32_t durationMs,
                                                          PFN_SONVEK_HIGH_RES_TIMER_TICK pfnDirectCallback)
{
    try
    {
        if (!SonvekApi::initializationCheck("sonvekRegisterForHighResolutionTimerNative"))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        if (!SonvekApi::startedCheck("sonvekRegisterForHighResolutionTimerNative"))
        {
            return SONVEK_RESULT_NOT_STARTED;
        }
        if (g_logger) g_logger->d(TAG, "sonvekRegisterForHighResolutionTimerNative(%u)", durationMs);

        if (durationMs == 0 || pfnDirectCallback == nullptr)
        {
            return sonvekUnregisterFromHighResolutionTimerNative();
        }

        RefPtr<ApplicationHighResTimerNotification> n;
        {
            std::lock_guard<std::mutex> g(g_appTimerLock);
            if (appTimerRecord() != nullptr)
            {
                return SONVEK_RESULT_HIGH_RES_TIMER_ALREADY_EXISTS;
            }
            ApplicationHighResTimerNotification* created = new ApplicationHighResTimerNotification();
            created->setAppNotificationCallback(onHighResolutionTimerTick);
            created->setDurationNanos(static_cast<uint64_t>(durationMs) * NANOS_PER_MILLI);
            created->setNorthboundFn(reinterpret_cast<uintptr_t>(pfnDirectCallback));
            created->__add_a_reference();       // the record's
            appTimerRecord() = created;
            n = RefPtr<ApplicationHighResTimerNotification>(created);
        }
        queueTimerTask("sonvekRegisterForHighResolutionTimerNative", std::move(n), true);
        return SONVEK_RESULT_OK;
    }
    catch (...)
    {
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
}

}
