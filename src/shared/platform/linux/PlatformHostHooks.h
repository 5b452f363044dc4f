#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// The control callback of an application network device: device id, operation (0 start, 1 stop,
// 2 send, 3 receive), metadata JSON text and five parameters. The same type as the C API's
// PFN_SONVEK_NETWORK_DEVICE_CTL, so a registered callback passes through here unchanged.
typedef int (*PlatformNetworkDeviceCtl_t)(int16_t deviceId, int32_t op, const char* jsonMetaData, uintptr_t p1,
                                          uintptr_t p2, uintptr_t p3, uintptr_t p4, uintptr_t p5);

// The one table of what a host application supplies to the platform layer in place of this
// system's own answers (on Android the Java host). A null member keeps the Linux behaviour; further
// host hooks of the platform layer join this table as members. The callers go through the functions
// of PlatformHostServices.h, which apply the defaults.
struct PlatformHostHooks_t
{
    // The host's network interfaces as the JSON text of a list of network interface devices
    // (the format of PlatformGetNetworkInterfaceDeviceList). Null: read from getifaddrs().
    std::string (*getNetworkInterfaceDeviceList)() = nullptr;

    // The platform's trusted root certificates, one PEM text each. Null: the PEM bundle files.
    std::vector<std::string> (*getTrustedRootCertificates)() = nullptr;

    // The platform's microphones (forInput) or speakers as the JSON text of a list of audio device
    // descriptors. Null: this platform reports none.
    std::string (*getAudioDeviceList)(bool forInput) = nullptr;

    // Asks the host to start or stop browsing for a service type. Null: nobody is asked.
    void (*requestBeginServiceDiscovery)(const char* serviceType, int preferredProtocol) = nullptr;
    void (*requestEndServiceDiscovery)(const char* serviceType, int preferredProtocol) = nullptr;

    // Application network devices carried by the host. Null: the device's own control callback
    // does the work.
    int (*appNetworkDeviceStart)(int16_t deviceId, const char* jsonMetaData, PlatformNetworkDeviceCtl_t pfnCtl) =
        nullptr;
    int (*appNetworkDeviceStop)(int16_t deviceId, const char* jsonMetaData, PlatformNetworkDeviceCtl_t pfnCtl) =
        nullptr;
    ssize_t (*appNetworkDeviceSendDatagram)(int16_t deviceId, const uint8_t* buffer, size_t bufferSize,
                                            int timeoutMs, const char* jsonMetaData,
                                            PlatformNetworkDeviceCtl_t pfnCtl) = nullptr;
    ssize_t (*appNetworkDeviceRecvDatagram)(int16_t deviceId, uint8_t* buffer, size_t maxBufferSize,
                                            int timeoutMs, const char* jsonMetaData,
                                            PlatformNetworkDeviceCtl_t pfnCtl) = nullptr;

    // The host platform's acoustic echo canceller for an audio session (p1 the session id, the
    // others unused), and giving it up again. Null: this platform has none.
    void (*enableAec)(intptr_t p1, intptr_t p2, intptr_t p3, intptr_t p4) = nullptr;
    void (*disableAec)(intptr_t p1, intptr_t p2, intptr_t p3, intptr_t p4) = nullptr;

    // Whether this library drives hardware audio at all. Null: it does not (the bridge service).
    bool (*hasHardwareAudio)() = nullptr;

    // The Android audio of the host. Null: there is none; the int answers are 0.
    int (*getAndroidAudioSessionId)() = nullptr;
    int (*setupAndroidAudio)(const char* jsonMetaData) = nullptr;
    int (*cleanupAndroidAudio)(const char* jsonMetaData) = nullptr;
    void (*createAndroidAudio)(const char* jsonMetaData) = nullptr;
    void (*destroyAndroidAudio)() = nullptr;
    int (*startAndroidRecording)(const char* jsonMetaData) = nullptr;
    int (*stopAndroidRecording)(const char* jsonMetaData) = nullptr;
    int (*startAndroidPlayout)(const char* jsonMetaData) = nullptr;
    int (*stopAndroidPlayout)(const char* jsonMetaData) = nullptr;
};

// A copy of the current table; safe from any thread.
PlatformHostHooks_t PlatformGetHostHooks();

// Replaces the whole table.
void PlatformSetHostHooks(const PlatformHostHooks_t& hooks);

// Changes some members under the table's lock and leaves the others as they are, so one installer
// does not undo another's members.
void PlatformEditHostHooks(const std::function<void(PlatformHostHooks_t&)>& edit);
