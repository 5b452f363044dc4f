#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The platform hooks a Java host answers, installed into the platform layer's hook table when the
// library initialises and taken out again when it unloads. The by-name ones write their "cannot find
// method named" warning and answer nothing when the host lacks the method or no engine object is
// held; an exception a host method throws is cleared (and written once per method).
namespace JavaPlatformHooks
{
    void install();
    void uninstall();
}

// The host's network interfaces: its onPlatformGetNetworkInterfaceDeviceList(), as the JSON text of a
// list of network interface devices; empty text when the host has no such method or no engine
// object is held.
std::string PlatformGetNetworkInterfaceDeviceList_Java();
// The host's onPlatformGetAudioDeviceList(1 for input, 0 for output): a list of audio device
// descriptors (JSON); empty text as above.
std::string PlatformGetAudioDeviceList_Java(bool forInput);
// The host's onPlatformRequestBegin/EndServiceDiscovery(type, 1).
void PlatformRequestBeginServiceDiscovery_Java(const char* type, int preferredProtocol);
void PlatformRequestEndServiceDiscovery_Java(const char* type, int preferredProtocol);
// The host's onPlatformGetTrustedRootCertificates(): one PEM text per element that is not null or
// empty; an empty list when it throws or returns null.
std::vector<std::string> getAndroidTrustedRootCertificates();
// The platform's AcousticEchoCanceler for an audio session (p1), created and enabled; at most one.
void PlatformEnableAec_Java(intptr_t p1, intptr_t p2, intptr_t p3, intptr_t p4);
// Releases the held echo canceller and forgets it.
void PlatformDisableAec_Java(intptr_t p1, intptr_t p2, intptr_t p3, intptr_t p4);
