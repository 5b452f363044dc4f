#pragma once

#include "PlatformHostHooks.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// What the engine, the discovery manager and the audio devices ask of the host platform. Each call
// goes to the host's hook when one is installed (PlatformHostHooks.h) and otherwise gives this
// build's answer: no platform audio devices and no service browser (both logged at fatal level as
// not defined for this platform), application network devices driven through their own control
// callback, no hardware audio and no Android audio.

// The JSON text of the platform's audio devices of one direction; empty when there is none.
std::string PlatformGetAudioDeviceList(bool forInput);

void PlatformRequestBeginServiceDiscovery(const char* serviceType, int preferredProtocol);
void PlatformRequestEndServiceDiscovery(const char* serviceType, int preferredProtocol);

// Without a host hook these call pfnCtl with the operation and the arguments as its parameters and
// answer its result; a null callback answers -1.
int PlatformAppNetworkDeviceStart(int16_t deviceId, const char* jsonMetaData, PlatformNetworkDeviceCtl_t pfnCtl);
int PlatformAppNetworkDeviceStop(int16_t deviceId, const char* jsonMetaData, PlatformNetworkDeviceCtl_t pfnCtl);
ssize_t PlatformAppNetworkDeviceSendSonvekDatagram(int16_t deviceId, const uint8_t* buffer, size_t bufferSize,
                                                   int timeoutMs, const char* jsonMetaData,
                                                   PlatformNetworkDeviceCtl_t pfnCtl);
ssize_t PlatformAppNetworkDeviceRecvSonvekDatagram(int16_t deviceId, uint8_t* buffer, size_t maxBufferSize,
                                                   int timeoutMs, const char* jsonMetaData,
                                                   PlatformNetworkDeviceCtl_t pfnCtl);

bool PlatformHasHardwareAudio();

int getAndroidAudioSessionId();
int setupAndroidAudio(const char* jsonMetaData);
int cleanupAndroidAudio(const char* jsonMetaData);
void createAndroidAudio(const char* jsonMetaData);
void destroyAndroidAudio();
int startAndroidRecording(const char* jsonMetaData);
int stopAndroidRecording(const char* jsonMetaData);
int startAndroidPlayout(const char* jsonMetaData);
int stopAndroidPlayout(const char* jsonMetaData);
