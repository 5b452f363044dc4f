/*
 * Routes platform requests to the host's hooks and supplies the default where a hook is null. Each
 * function takes a fresh copy of the table, so a newly installed hook takes effect from the next
 * call. The hook runs after the table's lock is released, which lets it read or change the table
 * itself without a deadlock. No state is kept here between calls.
 */
#include "PlatformHostServices.h"

#include "Log.h"

namespace
{
    constexpr const char* TAG = "====SonvekInterface====";

    // Operation codes of the network device control callback, as the C API numbers them.
    constexpr int32_t NET_OP_START = 0;
    constexpr int32_t NET_OP_STOP = 1;
    constexpr int32_t NET_OP_SEND = 2;
    constexpr int32_t NET_OP_RECV = 3;

    void logNotDefined(const char* hookName)
    {
        LOG_F(TAG, "%s not defined for this platform", hookName);
    }
}

// The hook's text is passed on unparsed; without a hook the result is an empty string, not an
// empty JSON list.
std::string PlatformGetAudioDeviceList(bool forInput)
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    if (h.getAudioDeviceList != nullptr)
    {
        return h.getAudioDeviceList(forInput);
    }
    // Hosts without native audio register application devices instead: no list is the normal case.
    LOG_D(TAG, "no audio device list from the host: application devices only");
    return std::string();
}

// The caller gets no result, so a missing hook shows only in the log.
void PlatformRequestBeginServiceDiscovery(const char* serviceType, int preferredProtocol)
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    if (h.requestBeginServiceDiscovery != nullptr)
    {
        h.requestBeginServiceDiscovery(serviceType, preferredProtocol);
        return;
    }
    logNotDefined("PlatformRequestBeginServiceDiscovery");
}

// Looked up separately from the begin hook: a host that installs only one of the two gets the log
// line for the other.
void PlatformRequestEndServiceDiscovery(const char* serviceType, int preferredProtocol)
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    if (h.requestEndServiceDiscovery != nullptr)
    {
        h.requestEndServiceDiscovery(serviceType, preferredProtocol);
        return;
    }
    logNotDefined("PlatformRequestEndServiceDiscovery");
}

// Tries the host's hook first, then the device's own callback, then answers -1. The hook also
// receives pfnCtl, null or not, so it can drive the callback itself; once a hook is set, its
// result is final and there is no fallback.
int PlatformAppNetworkDeviceStart(int16_t deviceId, const char* jsonMetaData, PlatformNetworkDeviceCtl_t pfnCtl)
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    if (h.appNetworkDeviceStart != nullptr)
    {
        return h.appNetworkDeviceStart(deviceId, jsonMetaData, pfnCtl);
    }
    return (pfnCtl != nullptr) ? pfnCtl(deviceId, NET_OP_START, jsonMetaData, 0, 0, 0, 0, 0) : -1;
}

// Follows the order of the start call but checks its own hook, so start may go to the host while
// stop goes to the callback if only one is installed.
int PlatformAppNetworkDeviceStop(int16_t deviceId, const char* jsonMetaData, PlatformNetworkDeviceCtl_t pfnCtl)
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    if (h.appNetworkDeviceStop != nullptr)
    {
        return h.appNetworkDeviceStop(deviceId, jsonMetaData, pfnCtl);
    }
    return (pfnCtl != nullptr) ? pfnCtl(deviceId, NET_OP_STOP, jsonMetaData, 0, 0, 0, 0, 0) : -1;
}

// The callback gets the buffer address, size and timeout as p1 to p3, with p4 and p5 zero: 160
// bytes with a timeout of 20 arrive as operation 2, p2 160, p3 20. The cast to an integer drops
// the const, so the callback must treat the buffer as read-only.
ssize_t PlatformAppNetworkDeviceSendSonvekDatagram(int16_t deviceId, const uint8_t* buffer, size_t bufferSize,
                                                   int timeoutMs, const char* jsonMetaData,
                                                   PlatformNetworkDeviceCtl_t pfnCtl)
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    if (h.appNetworkDeviceSendDatagram != nullptr)
    {
        return h.appNetworkDeviceSendDatagram(deviceId, buffer, bufferSize, timeoutMs, jsonMetaData, pfnCtl);
    }
    if (pfnCtl == nullptr)
    {
        return -1;
    }
    // A timeout of -1 becomes the largest uintptr_t, so the callback has to convert p3 back to
    // int. Its int result widens to ssize_t with the sign kept.
    return pfnCtl(deviceId, NET_OP_SEND, jsonMetaData, reinterpret_cast<uintptr_t>(buffer), bufferSize,
                  static_cast<uintptr_t>(timeoutMs), 0, 0);
}

// Same parameter layout as sending, except that p1 is memory for the callback to fill and p2 is
// its capacity, not a data length.
ssize_t PlatformAppNetworkDeviceRecvSonvekDatagram(int16_t deviceId, uint8_t* buffer, size_t maxBufferSize,
                                                   int timeoutMs, const char* jsonMetaData,
                                                   PlatformNetworkDeviceCtl_t pfnCtl)
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    if (h.appNetworkDeviceRecvDatagram != nullptr)
    {
        return h.appNetworkDeviceRecvDatagram(deviceId, buffer, maxBufferSize, timeoutMs, jsonMetaData, pfnCtl);
    }
    if (pfnCtl == nullptr)
    {
        return -1;
    }
    return pfnCtl(deviceId, NET_OP_RECV, jsonMetaData, reinterpret_cast<uintptr_t>(buffer), maxBufferSize,
                  static_cast<uintptr_t>(timeoutMs), 0, 0);
}

bool PlatformHasHardwareAudio()
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    return (h.hasHardwareAudio != nullptr) ? h.hasHardwareAudio() : false;
}

// A 0 can come from the hook or from its absence; the caller cannot tell which.
int getAndroidAudioSessionId()
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    return (h.getAndroidAudioSessionId != nullptr) ? h.getAndroidAudioSessionId() : 0;
}

int setupAndroidAudio(const char* jsonMetaData)
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    return (h.setupAndroidAudio != nullptr) ? h.setupAndroidAudio(jsonMetaData) : 0;
}

int cleanupAndroidAudio(const char* jsonMetaData)
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    return (h.cleanupAndroidAudio != nullptr) ? h.cleanupAndroidAudio(jsonMetaData) : 0;
}

void createAndroidAudio(const char* jsonMetaData)
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    if (h.createAndroidAudio != nullptr)
    {
        h.createAndroidAudio(jsonMetaData);
    }
}

// Calls are not matched against createAndroidAudio: each one reaches the hook, repeated or not.
void destroyAndroidAudio()
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    if (h.destroyAndroidAudio != nullptr)
    {
        h.destroyAndroidAudio();
    }
}

// Nothing records that recording is running, so pairing starts with stops is up to the caller and
// the host.
int startAndroidRecording(const char* jsonMetaData)
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    return (h.startAndroidRecording != nullptr) ? h.startAndroidRecording(jsonMetaData) : 0;
}

int stopAndroidRecording(const char* jsonMetaData)
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    return (h.stopAndroidRecording != nullptr) ? h.stopAndroidRecording(jsonMetaData) : 0;
}

// Playout has its own hooks, so a host may supply recording alone and playout then answers 0.
int startAndroidPlayout(const char* jsonMetaData)
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    return (h.startAndroidPlayout != nullptr) ? h.startAndroidPlayout(jsonMetaData) : 0;
}

int stopAndroidPlayout(const char* jsonMetaData)
{
    PlatformHostHooks_t h = PlatformGetHostHooks();
    return (h.stopAndroidPlayout != nullptr) ? h.stopAndroidPlayout(jsonMetaData) : 0;
}
