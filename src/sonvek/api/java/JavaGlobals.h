#pragma once

#include <jni.h>

#include <atomic>

// Process globals of the Java binding (the API layer's own are in SonvekApiGlobals.h).
extern JavaVM* g_vm;                                    // kept by JNI_OnLoad for the life of the process

// The host's engine object of the current initialize: every up-call goes to it. Set by the initialize
// native, released by the shutdown native (or by a failed initialize).
extern std::atomic<jobject> g_javaEngineObject;
extern jclass g_javaEngineClass;                        // "com/quilmar/sonvek/engine/Engine"
extern jclass g_javaSonvekDatagramClass;                // "com/quilmar/sonvek/engine/Engine$SonvekDatagram"

// The fixed up-calls, looked up by every initialize (a later one overwrites them).
extern jmethodID g_java_onPlatformAllocateDatagram;
extern jmethodID g_java_onPlatformAppNetworkDeviceStart;
extern jmethodID g_java_onPlatformAppNetworkDeviceStop;
extern jmethodID g_java_onPlatformAppNetworkDeviceRecvSonvekDatagram;
extern jmethodID g_java_onPlatformAppNetworkDeviceSendSonvekDatagram;
extern jmethodID g_java_onPlatformGetTrustedRootCertificates;
extern jmethodID g_javaSonvekDatagramSetBytes;
extern jmethodID g_javaSonvekDatagramGetBytes;
extern jmethodID g_javaSonvekDatagramStatus;
extern jmethodID g_java_setupAndroidAudio;
extern jmethodID g_java_cleanupAndroidAudio;
extern jmethodID g_java_getAndroidAudioSessionId;
extern jmethodID g_java_onCreateAudio;
extern jmethodID g_java_onDestroyAudio;
extern jmethodID g_java_onStartAudioRecording;
extern jmethodID g_java_onStopAudioRecording;
extern jmethodID g_java_onStartAudioPlayout;
extern jmethodID g_java_onStopAudioPlayout;
