#include "AndroidHostAudio.h"

// Until the host hook table carries the Android audio hooks, the answers of an absent host.
namespace AndroidHostAudio
{
    int getAndroidAudioSessionId()
    {
        return 0;
    }

    int startAndroidRecording(const char*)
    {
        return 0;
    }

    int stopAndroidRecording(const char*)
    {
        return 0;
    }

    int startAndroidPlayout(const char*)
    {
        return 0;
    }

    int stopAndroidPlayout(const char*)
    {
        return 0;
    }
}
