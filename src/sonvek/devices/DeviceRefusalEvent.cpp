/*
 * Formats the refusal of a device's sampling rate as one JSON object and passes it to the engine,
 * which forwards it to the application.
 */
#include "DeviceRefusalEvent.h"

#include "IAudioDeviceEngine.h"

#include <cstdio>

namespace DeviceRefusalEvent
{
    void send(IAudioDeviceEngine* engine, const char* direction, int deviceId, int instanceId, int samplingRate,
              int engineSamplingRate)
    {
        if (engine == nullptr)
        {
            return;
        }
        // With 32-bit integers and "output" the text takes at most 128 characters, so it fits;
        // snprintf() would cut a longer direction short.
        char json[160];
        snprintf(json, sizeof(json),
                 "{\"refused\":\"%s\",\"deviceId\":%d,\"instanceId\":%d,\"samplingRate\":%d,\"engineSamplingRate\":%d}",
                 direction, deviceId, instanceId, samplingRate, engineSamplingRate);
        engine->onEngineAudioDeviceEvent(json);
    }
}
