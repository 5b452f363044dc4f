#pragma once

#include <jni.h>

#include <atomic>

// The host's audio object of engine mode 1 (an Engine$Audio, a global reference), made by the
// engine's audio start and dropped by its audio stop, both on "engineMainQ". Null when there is none.
extern std::atomic<jobject> g_javaAudioObject;

// The Android audio up-calls: the engine's audio system and its host-fed devices call them on engine
// threads, and they call the host's engine or audio object. Installed into the platform layer's hook
// table with the other Java hooks.
namespace JavaHostAudio
{
    int createAndroidAudio(const char* jsonMetaData);
    void destroyAndroidAudio();
    int setupAndroidAudio(const char* jsonMetaData);
    int cleanupAndroidAudio(const char* jsonMetaData);
    int getAndroidAudioSessionId();
    int startAndroidRecording(const char* jsonMetaData);
    int stopAndroidRecording(const char* jsonMetaData);
    int startAndroidPlayout(const char* jsonMetaData);
    int stopAndroidPlayout(const char* jsonMetaData);

    void install();
    void uninstall();
}
