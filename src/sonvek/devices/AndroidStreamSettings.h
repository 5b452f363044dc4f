#pragma once

#include "Oboe.h"

class AudioEntity;

namespace ConfigurationObjects
{
    class EnginePolicyAudio;
}

namespace AndroidStreamSettings
{
    // Fills the request shared by the Android speaker and microphone: direction and callback, the
    // device id (the entity's hardware id when it has one, else storedDeviceId), the entity's rate
    // and channels, 16-bit samples, the audio interface, the policy's stream parameters and session,
    // and no conversions. Returns the session id asked for.
    int prepare(oboe::AudioStreamBuilder& builder, oboe::Direction direction, oboe::AudioStreamCallback* callback,
                AudioEntity& entity, int storedDeviceId, const ConfigurationObjects::EnginePolicyAudio* audio,
                const char* tag);
}
