/*
 * Exports the audio and network device calls and the queries that return device lists and the
 * version. An audio call first checks that the library is initialized, then reaches the engine
 * through an ApiHold, and the engine calls back into the host through one shared trampoline that
 * looks up the host's function by device id. The network device calls leave that work to the API
 * layer. The device lists are returned in a string kept per thread, so each one lasts only until
 * that thread's string is next changed.
 */
#include "ApiDevices.h"
#include "ApiEngineLife.h"
#include "ApiResultString.h"
#include "ConfigurationObjects.h"
#include "Engine.h"
#include "GlobalVars.h"
#include "Log.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"
#include "UtilsNet.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace
{
    using SonvekApi::TAG;

    // The host's control callback of each registered audio device, by the id the engine gave it. The
    // engine holds the trampoline below instead, so that each call (made on the engine's queue) is
    // marked as the host's code running there, where a shutdown waits for it. Plain storage of the
    // library: nothing to free when it is unloaded.
    std::atomic<PFN_SONVEK_AUDIO_DEVICE_CTL> g_audioDeviceCtls[INT16_MAX + 1];

    // Stands in for every host callback: the engine gets this one function, and the device id
    // picks the real target from g_audioDeviceCtls. A device without a stored callback gets a
    // general error, not a call through null.
    int audioDeviceCtl(int16_t deviceId, int16_t instanceId, SonvekAudioDeviceCtlOp_t op, uintptr_t param)
    {
        // The table has INT16_MAX + 1 slots, 0 to 32767, so any positive int16_t is a valid index.
        // A negative id would index before the array, and 0 is not used as a device id: both give
        // null here. The pointer is loaded once, so the one tested is the one called.
        const PFN_SONVEK_AUDIO_DEVICE_CTL fn = (deviceId > 0) ? g_audioDeviceCtls[deviceId].load() : nullptr;
        if (fn == nullptr)
        {
            return SONVEK_AUDIO_DEVICE_GENERAL_ERROR;
        }
        // Declared after the null test, so only real host calls are marked; as a local it stays
        // until fn has returned or thrown.
        SonvekApi::HostCallbackMark mark;
        return fn(deviceId, instanceId, op, param);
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
        LOG_D(TAG, "sonvekAudioDeviceRegister(%s)", json);
        // The check above may be out of date by now, so the hold is tested as well. The engine is
        // used only through the hold, while it is in scope.
        SonvekApi::ApiHold hold;
        if (!hold)
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        // The host's callback is in place before any group can open the device: that takes a later call.
        const int16_t id = hold.engine()->audioDeviceRegister(json, (pfnCtl != nullptr) ? audioDeviceCtl : nullptr);
        // Only a positive id names a device. Zero or a negative result writes no slot and goes
        // back to the host as it is.
        if (id > 0)
        {
            // Stored even when pfnCtl is null, so an id that was used before does not keep an
            // earlier device's callback.
            g_audioDeviceCtls[id].store(pfnCtl);
        }
        return id;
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
        LOG_D(TAG, "sonvekAudioDeviceUnregister(%d)", deviceId);
        SonvekApi::ApiHold hold;
        // If the hold fails at this point the engine is not called and the answer is still OK,
        // unlike registration, which reports that the library is not initialized.
        if (hold)
        {
            hold.engine()->audioDeviceUnregister(deviceId);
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
        SonvekApi::ApiHold hold;
        // The hold is a local, so it outlives the engine call made in this expression.
        return hold ? hold.engine()->audioDeviceWriteBuffer(deviceId, instanceId, buffer, samples)
                    : SONVEK_RESULT_NOT_INITIALIZED;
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
        SonvekApi::ApiHold hold;
        return hold ? hold.engine()->audioDeviceReadBuffer(deviceId, instanceId, buffer, samples)
                    : SONVEK_RESULT_NOT_INITIALIZED;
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
        // Guards the log line only; the registration below is made in either state.
        if (SonvekApi::isInitialized())
        {
            LOG_D(TAG, "sonvekNetworkDeviceRegister(%s)", jsonConfiguration ? jsonConfiguration : "");
        }
        return SonvekApi::networkDeviceRegister("sonvekNetworkDeviceRegister", jsonConfiguration, pfnCtl);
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
        if (SonvekApi::isInitialized())
        {
            LOG_D(TAG, "sonvekNetworkDeviceUnregister(%d)", deviceId);
        }
        return SonvekApi::networkDeviceUnregister("sonvekNetworkDeviceUnregister", deviceId);
    }
    catch (...)
    {
        return SONVEK_NETWORK_DEVICE_GENERAL_ERROR;
    }
}

SONVEK_API const char* sonvekGetAudioDevices(void)
{
    // Emptied before the query, so text from an earlier call on this thread cannot be returned as
    // this call's answer.
    _thread_local_stringReturnValue.clear();
    try
    {
        _thread_local_stringReturnValue = SonvekApi::audioDevicesJson();
    }
    catch (...)
    {
        // A failed query gives an empty string, not null. There is no error code, so the host sees
        // a failure only as empty text.
        _thread_local_stringReturnValue.clear();
    }
    // The pointer refers to this thread's string: the host must copy the text before its next call
    // on the same thread that sets that string. Calls on other threads do not disturb it.
    return _thread_local_stringReturnValue.c_str();
}

SONVEK_API const char* sonvekGetNetworkInterfaceDevices(void)
{
    _thread_local_stringReturnValue.clear();
    try
    {
        _thread_local_stringReturnValue = SonvekApi::networkInterfaceDevicesJson();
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
    LOG_D(TAG, "sonvekGetHardwareReport()");
    return _thread_local_stringReturnValue.c_str();
}

SONVEK_API const char* sonvekGetVersion(void)
{
    // Leaves the per-thread string alone, so a device list fetched just before on this thread is
    // still readable.
    return SonvekApi::VERSION;
}

}
