/*
 * Defines the JNI handles that the up-calls share: the VM, the host's engine object, two host
 * classes and the method ids. JNI_OnLoad fills the VM pointer and JavaHostReferences::take the
 * rest.
 */
#include "JavaGlobals.h"

JavaVM* g_vm = nullptr;
// Atomic because engine threads test it for null without taking the lock under which
// JavaHostReferences changes it.
std::atomic<jobject> g_javaEngineObject{nullptr};
jclass g_javaEngineClass = nullptr;
jclass g_javaSonvekDatagramClass = nullptr;

// A method id is not a reference: nothing deletes it, and it holds while its class stays loaded.
jmethodID g_java_onPlatformAllocateDatagram = nullptr;
jmethodID g_java_onPlatformAppNetworkDeviceStart = nullptr;
jmethodID g_java_onPlatformAppNetworkDeviceStop = nullptr;
jmethodID g_java_onPlatformAppNetworkDeviceRecvSonvekDatagram = nullptr;
jmethodID g_java_onPlatformAppNetworkDeviceSendSonvekDatagram = nullptr;
jmethodID g_java_onPlatformGetTrustedRootCertificates = nullptr;
jmethodID g_javaSonvekDatagramSetBytes = nullptr;
jmethodID g_javaSonvekDatagramGetBytes = nullptr;
jmethodID g_javaSonvekDatagramStatus = nullptr;
jmethodID g_java_setupAndroidAudio = nullptr;
jmethodID g_java_cleanupAndroidAudio = nullptr;
jmethodID g_java_getAndroidAudioSessionId = nullptr;
jmethodID g_java_onCreateAudio = nullptr;
jmethodID g_java_onDestroyAudio = nullptr;
jmethodID g_java_onStartAudioRecording = nullptr;
jmethodID g_java_onStopAudioRecording = nullptr;
jmethodID g_java_onStartAudioPlayout = nullptr;
jmethodID g_java_onStopAudioPlayout = nullptr;
