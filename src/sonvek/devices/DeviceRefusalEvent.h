#pragma once

class IAudioDeviceEngine;

// The audio-device event that tells the host an application device stays stopped because the engine
// cannot take its sampling rate. Sent from the device's start, on the caller's thread.
namespace DeviceRefusalEvent
{
    // direction is "input" or "output"; nothing is sent without an engine.
    void send(IAudioDeviceEngine* engine, const char* direction, int deviceId, int instanceId, int samplingRate,
              int engineSamplingRate);
}
