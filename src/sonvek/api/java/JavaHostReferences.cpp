/*
 * Takes hold of the Java host at initialize and lets go of it at shutdown. take stores a global
 * reference to the engine object, points the method cache at it, finds the classes and resolves a
 * table of methods into the global ids; when something is missing it gives the references back
 * through release. Up-calls get the engine object through newLocalEngineObject, which shares a
 * mutex with the other two so that the global reference cannot be deleted while a local one is
 * made from it.
 */
#include "JavaHostReferences.h"

#include "JavaGlobals.h"
#include "JavaMethodCache.h"
#include "JavaThread.h"
#include "JniException.h"
#include "Log.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"

#include <mutex>

namespace
{
    using SonvekApi::TAG;

    // JNI wants slashes between packages and a dollar sign before a nested class, so these names
    // have to match the host's compiled classes exactly.
    const char* ENGINE_CLASS = "com/quilmar/sonvek/engine/Engine";
    const char* DATAGRAM_CLASS = "com/quilmar/sonvek/engine/Engine$SonvekDatagram";
    const char* AUDIO_CLASS = "com/quilmar/sonvek/engine/Engine$Audio";

    // Chooses the class a table row is looked up on. take treats whatever is neither engine nor
    // datagram as audio, so a further value needs a branch there.
    enum HostClass_t
    {
        hcEngine,
        hcDatagram,
        hcAudio
    };

    // One row of the lookup table. GetMethodID matches name and signature exactly, return type
    // included, and id names the global that receives the result.
    struct FixedMethod_t
    {
        HostClass_t cls;
        const char* name;
        const char* signature;
        jmethodID* id;
    };

    // In the order of lookup.
    const FixedMethod_t FIXED[] = {
        {hcEngine, "onPlatformAllocateDatagram", "()Lcom/quilmar/sonvek/engine/Engine$SonvekDatagram;",
         &g_java_onPlatformAllocateDatagram},
        {hcEngine, "onPlatformAppNetworkDeviceStart", "(ILjava/lang/String;)I",
         &g_java_onPlatformAppNetworkDeviceStart},
        {hcEngine, "onPlatformAppNetworkDeviceStop", "(ILjava/lang/String;)I", &g_java_onPlatformAppNetworkDeviceStop},
        {hcEngine, "onPlatformAppNetworkDeviceRecvSonvekDatagram",
         "(IILjava/lang/String;)Lcom/quilmar/sonvek/engine/Engine$SonvekDatagram;",
         &g_java_onPlatformAppNetworkDeviceRecvSonvekDatagram},
        {hcEngine, "onPlatformAppNetworkDeviceSendSonvekDatagram",
         "(ILcom/quilmar/sonvek/engine/Engine$SonvekDatagram;ILjava/lang/String;)I",
         &g_java_onPlatformAppNetworkDeviceSendSonvekDatagram},
        {hcEngine, "onPlatformGetTrustedRootCertificates", "()[Ljava/lang/String;",
         &g_java_onPlatformGetTrustedRootCertificates},
        {hcDatagram, "setBytes", "([B)V", &g_javaSonvekDatagramSetBytes},
        {hcDatagram, "getBytes", "()[B", &g_javaSonvekDatagramGetBytes},
        {hcDatagram, "getStatus", "()I", &g_javaSonvekDatagramStatus},
        {hcEngine, "setupAndroidAudio", "(Ljava/lang/String;)I", &g_java_setupAndroidAudio},
        {hcEngine, "cleanupAndroidAudio", "(Ljava/lang/String;)I", &g_java_cleanupAndroidAudio},
        {hcEngine, "getAndroidAudioSessionId", "()I", &g_java_getAndroidAudioSessionId},
        {hcEngine, "onCreateAudio", "(Ljava/lang/String;)Lcom/quilmar/sonvek/engine/Engine$Audio;",
         &g_java_onCreateAudio},
        {hcEngine, "onDestroyAudio", "()V", &g_java_onDestroyAudio},
        {hcAudio, "onStartAudioRecording", "(Ljava/lang/String;)I", &g_java_onStartAudioRecording},
        {hcAudio, "onStopAudioRecording", "(Ljava/lang/String;)I", &g_java_onStopAudioRecording},
        {hcAudio, "onStartAudioPlayout", "(Ljava/lang/String;)I", &g_java_onStartAudioPlayout},
        {hcAudio, "onStopAudioPlayout", "(Ljava/lang/String;)I", &g_java_onStopAudioPlayout},
    };

    // Guards the engine object's global reference between an up-call taking a local reference to
    // it and the shutdown deleting it; no Java method runs under it.
    std::mutex g_engineObjectLock;

    // Accepts null, so release can pass slots that a failed take has not filled.
    void deleteGlobal(JNIEnv* env, jobject ref)
    {
        if (ref != nullptr)
        {
            env->DeleteGlobalRef(ref);
        }
    }

    // The three classes, the audio one only for its lookups; false (logged) when one is missing.
    bool takeClasses(JNIEnv* env, jclass* audioClass)
    {
        // Each lookup runs only when those before it succeeded, so this names the first class that
        // is missing. Classes already found stay in their slots for the caller to release.
        const char* missing = nullptr;
        if ((g_javaEngineClass = getJavaClass(env, ENGINE_CLASS)) == nullptr)
        {
            missing = ENGINE_CLASS;
        }
        else if ((g_javaSonvekDatagramClass = getJavaClass(env, DATAGRAM_CLASS)) == nullptr)
        {
            missing = DATAGRAM_CLASS;
        }
        else if ((*audioClass = getJavaClass(env, AUDIO_CLASS)) == nullptr)
        {
            missing = AUDIO_CLASS;
        }
        if (missing != nullptr)
        {
            LOG_E(TAG, "the host has no class %s", missing);
            return false;
        }
        return true;
    }
} // namespace

namespace JavaHostReferences
{
    int take(JNIEnv* env, jobject engineObject)
    {
        // The reference passed in ends with the native call; the global one keeps the engine
        // object alive until release.
        jobject global = env->NewGlobalRef(engineObject);
        {
            std::lock_guard<std::mutex> g(g_engineObjectLock);
            g_javaEngineObject.store(global);
        }
        useEngineMethodCacheFor(env, engineObject);

        jclass audioClass = nullptr;
        bool ok = takeClasses(env, &audioClass);
        // Stops at the first missing method. Ids stored before it stay set, but release then
        // clears the engine object, without which visitHostEngine makes no call.
        for (size_t i = 0; ok && i < sizeof(FIXED) / sizeof(FIXED[0]); i++)
        {
            const FixedMethod_t& m = FIXED[i];
            jclass cls = (m.cls == hcEngine)     ? g_javaEngineClass
                         : (m.cls == hcDatagram) ? g_javaSonvekDatagramClass
                                                 : audioClass;
            *m.id = env->GetMethodID(cls, m.name, m.signature);
            if (*m.id == nullptr)
            {
                // A failed GetMethodID leaves an error pending in the VM. It has to be cleared
                // before the JNI calls that follow, and the host learns of the failure by the
                // result code instead of a throw.
                Jni::clearPendingException(env);
                LOG_E(TAG, "the host has no method %s %s", m.name, m.signature);
                ok = false;
            }
        }
        // Done on success and on failure alike, since no global keeps the audio class.
        deleteGlobal(env, audioClass);
        if (!ok)
        {
            release(env);
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        return SONVEK_RESULT_OK;
    }

    // Sets every slot to null as its reference goes, so a second call, or one after a take that
    // failed halfway, deletes nothing twice.
    void release(JNIEnv* env)
    {
        deleteGlobal(env, g_javaEngineClass);
        g_javaEngineClass = nullptr;
        deleteGlobal(env, g_javaSonvekDatagramClass);
        g_javaSonvekDatagramClass = nullptr;
        jobject engineObject;
        {
            // Only the exchange needs the lock: once null is in place no up-call can start from
            // the old reference, and a local one taken earlier keeps the object alive past the
            // deletion.
            std::lock_guard<std::mutex> g(g_engineObjectLock);
            engineObject = g_javaEngineObject.exchange(nullptr);
        }
        deleteGlobal(env, engineObject);
    }

    jobject newLocalEngineObject(JNIEnv* env)
    {
        // The lock spans both the load and NewLocalRef; between them release could otherwise
        // delete the reference just read. The caller owns the result and has to delete it, which
        // HostEngineObject does.
        std::lock_guard<std::mutex> g(g_engineObjectLock);
        jobject global = g_javaEngineObject.load();
        return (global != nullptr) ? env->NewLocalRef(global) : nullptr;
    }
} // namespace JavaHostReferences
