#pragma once

// The host's audio calls as the Android devices make them: through the platform's table of host
// hooks, with the answers of a host that is not there when a hook is not installed.
namespace AndroidHostAudio
{
    int getAndroidAudioSessionId();
    int startAndroidRecording(const char* jsonMetaData);
    int stopAndroidRecording(const char* jsonMetaData);
    int startAndroidPlayout(const char* jsonMetaData);
    int stopAndroidPlayout(const char* jsonMetaData);
}
