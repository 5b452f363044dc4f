/*
 * Answers the engine's platform requests by calling Java: the host's engine object for device
 * lists, service discovery and root certificates, and Android's audio effect classes for echo
 * cancelling. JavaPlatformHooks::install puts these functions into the platform's hook table and
 * uninstall takes them out. The list and discovery hooks look their method up by name at each call
 * through HostMethodCall, whereas the certificate hook uses a method id held in a global. The echo
 * canceller is the state kept between calls: enabling creates it, disabling releases it, and both
 * hold g_aecLock throughout.
 */
#include "JavaPlatformHooks.h"

#include "JavaDevices.h"
#include "JavaGlobals.h"
#include "JavaHostAudio.h"
#include "JavaHostReferences.h"
#include "JavaMethodCache.h"
#include "JavaThread.h"
#include "JniException.h"
#include "JniText.h"
#include "JniThread.h"
#include "Log.h"
#include "PlatformHostHooks.h"
#include "SonvekApiGlobals.h"

#include <mutex>

namespace
{
    using SonvekApi::TAG;
    // These must match the host's Java method names exactly; a mismatch shows up only as a warning
    // when the hook is called.
    const char* NIC_LIST_METHOD = "onPlatformGetNetworkInterfaceDeviceList";
    const char* AUDIO_LIST_METHOD = "onPlatformGetAudioDeviceList";
    const char* BEGIN_DISCOVERY_METHOD = "onPlatformRequestBeginServiceDiscovery";
    const char* END_DISCOVERY_METHOD = "onPlatformRequestEndServiceDiscovery";
    const char* AEC_CLASS = "android/media/audiofx/AcousticEchoCanceler";
    const char* EFFECT_CLASS = "android/media/audiofx/AudioEffect";

    // The echo canceller created for the microphone's session; null when there is none. Its writers
    // are the microphone's start and stop, one at a time on the engine queue; the lock keeps a stop on
    // another thread (unload) from racing them.
    std::mutex g_aecLock;
    // A global reference, because the object is created in one call and released in a later one,
    // perhaps on another thread; a local reference would be valid in neither case.
    jobject g_aec = nullptr;

    void deleteLocal(JNIEnv* env, jobject o)
    {
        if (o != nullptr)
        {
            env->DeleteLocalRef(o);
        }
    }

    // A by-name host method for one call, or the hook's warning.
    class HostMethodCall : public EngineMethodCall
    {
    public:
        // The base constructor has done the lookup by the time the body runs. warningFormat must
        // hold exactly one %s, since the name is the only argument given for it.
        HostMethodCall(const char* name, const char* signature, const char* warningFormat)
            : EngineMethodCall(name, signature)
        {
            if (!found())
            {
                LOG_W(TAG, warningFormat, name);
            }
        }
    };

    // The host's text answer; empty when the method is missing or throws.
    template <class... Args>
    std::string callHostForText(const char* name, const char* signature, const char* warningFormat, Args... args)
    {
        HostMethodCall call(name, signature, warningFormat);
        if (!call.found())
        {
            return std::string();
        }
        JNIEnv* env = call.env();
        // The arguments go through a variadic call, so they must already have the JNI types the
        // signature names.
        jstring s = static_cast<jstring>(env->CallObjectMethod(call.host(), call.method(), args...));
        // After a throw the returned reference means nothing, so it is replaced by null. The
        // exception has to be cleared before stringFromJava, which works with the same
        // environment.
        if (env->ExceptionCheck())
        {
            clearHostException(env, name);
            s = nullptr;
        }
        // Copied into a std::string before the reference is deleted, so the answer outlives the
        // call and a possible detach at scope end.
        std::string result = stringFromJava(env, s);
        deleteLocal(env, s);
        return result;
    }

    void requestServiceDiscovery(const char* method, const char* warningFormat, const char* type)
    {
        HostMethodCall call(method, "(Ljava/lang/String;I)V", warningFormat);
        if (!call.found())
        {
            return;
        }
        JNIEnv* env = call.env();
        // When the text cannot be made, the host is not called at all.
        jstring t = Jni::newJavaString(env, type);
        if (t != nullptr)
        {
            // The host browses with the one protocol it knows, whatever the engine preferred.
            env->CallVoidMethod(call.host(), call.method(), t, static_cast<jint>(1));
            clearHostException(env, method);
            env->DeleteLocalRef(t);
        }
    }
} // namespace

std::string PlatformGetNetworkInterfaceDeviceList_Java()
{
    return callHostForText(NIC_LIST_METHOD, "()Ljava/lang/String;",
                           "PlatformGetNetworkInterfaceDeviceList cannot find method named '%s'");
}

std::string PlatformGetAudioDeviceList_Java(bool forInput)
{
    // The host is told 1 for input devices and 0 for output devices.
    return callHostForText(AUDIO_LIST_METHOD, "(I)Ljava/lang/String;",
                           "PlatformGetAudioDeviceList cannot find method named '%s'",
                           static_cast<jint>(forInput ? 1 : 0));
}

void PlatformRequestBeginServiceDiscovery_Java(const char* type, int /*preferredProtocol*/)
{
    requestServiceDiscovery(BEGIN_DISCOVERY_METHOD, "PlatformRequestBeginServiceDiscovery cannot find method named '%s'",
                            type);
}

void PlatformRequestEndServiceDiscovery_Java(const char* type, int /*preferredProtocol*/)
{
    requestServiceDiscovery(END_DISCOVERY_METHOD, "PlatformRequestEndServiceDiscovery cannot find method named '%s'",
                            type);
}

// Returns whatever could be collected: each early exit gives an empty list, and null or empty
// entries are left out. An array of three with one null and one empty string gives a single
// certificate.
std::vector<std::string> getAndroidTrustedRootCertificates()
{
    std::vector<std::string> result;
    JniThread thread(g_vm);
    if (thread.how() == Jni::erAttachFailed)
    {
        LOG_E(TAG, "g_vm->AttachCurrentThread failed");
        return result;
    }
    if (!thread.usable())
    {
        LOG_E(TAG, "g_vm->GetEnv failed");
        return result;
    }
    JNIEnv* env = thread.env();
    // Declared after thread, so it is destroyed first, while the environment it was built with is
    // still there.
    HostEngineObject host(env);
    if (host.get() == nullptr || g_java_onPlatformGetTrustedRootCertificates == nullptr)
    {
        return result;
    }
    jobjectArray a =
        static_cast<jobjectArray>(env->CallObjectMethod(host.get(), g_java_onPlatformGetTrustedRootCertificates));
    // Tested before the array is looked at, because after a throw neither the result nor further
    // JNI calls may be relied on. The error line is general; the exception's own text goes to the
    // debug log.
    if (env->ExceptionCheck())
    {
        std::string what;
        Jni::clearPendingException(env, &what);
        LOG_E(TAG, "Exception occurred while calling getRootCaCertificatesPem.");
        LOG_D(TAG, "%s", what.c_str());
        return result;
    }
    if (a == nullptr)
    {
        LOG_E(TAG, "Call to getRootCaCertificatesPem returned null array.");
        return result;
    }
    const jsize n = env->GetArrayLength(a);
    LOG_D(TAG, "Received %d certificates from Java.", n);
    for (jsize i = 0; i < n; i++)
    {
        // Each element comes as a new local reference, deleted within the same turn so that a long
        // certificate list does not fill the VM's local reference table.
        jstring s = static_cast<jstring>(env->GetObjectArrayElement(a, i));
        if (s == nullptr)
        {
            LOG_W(TAG, "Certificate string at index %d is null.", i);
            continue;
        }
        std::string pem = stringFromJava(env, s);
        if (!pem.empty())
        {
            result.push_back(std::move(pem));
        }
        env->DeleteLocalRef(s);
    }
    env->DeleteLocalRef(a);
    return result;
}

// Creates a canceller for the audio session given in p1, the one argument used, and switches it
// on. Failures are logged and not reported to the caller, so the microphone simply runs without
// the effect.
void PlatformEnableAec_Java(intptr_t p1, intptr_t, intptr_t, intptr_t)
{
    std::lock_guard<std::mutex> g(g_aecLock);
    // One canceller exists at a time: a second start without a stop keeps the first one, even if
    // its session differs.
    if (g_aec != nullptr)
    {
        LOG_W(TAG, "attempt to enable aec while aec already exists");
        return;
    }
    const int sessionId = static_cast<int>(p1);
    LOG_I(TAG, "PlatformEnableAec, sessionId=%d", sessionId);
    JniThread thread(g_vm);
    if (thread.how() == Jni::erAttachFailed)
    {
        LOG_E(TAG, "g_vm->AttachCurrentThread failed");
        return;
    }
    if (!thread.usable())
    {
        LOG_E(TAG, "g_vm->GetEnv failed");
        return;
    }
    JNIEnv* env = thread.env();

    // These are framework classes, so FindClass can resolve them even on a natively created
    // thread, where the host's own classes would not be found.
    jclass aecClass = env->FindClass(AEC_CLASS);
    if (aecClass == nullptr)
    {
        LOG_E(TAG, "Couldn't find android/media/audiofx/AcousticEchoCanceler class !");
        Jni::clearPendingException(env);
        return;
    }
    // Runs once; the loop is there so that a break at a failed step still reaches the deletion of
    // aecClass below.
    do
    {
        jmethodID isAvailable = env->GetStaticMethodID(aecClass, "isAvailable", "()Z");
        if (isAvailable == nullptr)
        {
            LOG_E(TAG, "isAvailable() not found in class AcousticEchoCanceler !");
            Jni::clearPendingException(env);
            break;
        }
        const jboolean available = env->CallStaticBooleanMethod(aecClass, isAvailable);
        // The clear stands first so that it runs whatever the answer was; the boolean counts only
        // when nothing was thrown.
        if (Jni::clearPendingException(env) || !available)
        {
            LOG_E(TAG, "AcousticEchoCanceler isn't available !");
            break;
        }
        jmethodID create =
            env->GetStaticMethodID(aecClass, "create", "(I)Landroid/media/audiofx/AcousticEchoCanceler;");
        if (create == nullptr)
        {
            LOG_E(TAG, "create() not found in class AcousticEchoCanceler !");
            Jni::clearPendingException(env);
            break;
        }
        jobject effect = env->CallStaticObjectMethod(aecClass, create, static_cast<jint>(sessionId));
        // create may also return null without throwing, so both outcomes are tested.
        if (Jni::clearPendingException(env) || effect == nullptr)
        {
            LOG_E(TAG, "Failed to create AcousticEchoCanceler !");
            deleteLocal(env, effect);
            break;
        }
        // The global reference is taken while the local one still keeps the object alive. From
        // here on g_aec stays set even if a later step fails, so the effect is kept, perhaps not
        // enabled, until PlatformDisableAec_Java releases it.
        g_aec = env->NewGlobalRef(effect);
        env->DeleteLocalRef(effect);
        LOG_I(TAG, "AcousticEchoCanceler successfully created.");

        jclass effectClass = env->FindClass(EFFECT_CLASS);
        if (effectClass == nullptr)
        {
            LOG_E(TAG, "Couldn't find android/media/audiofx/AudioEffect class !");
            Jni::clearPendingException(env);
            break;
        }
        // Both methods belong to the base class AudioEffect, and their ids work on the subclass
        // object. The exception is cleared after each lookup, since the second must not run with
        // the first one's error pending.
        jmethodID getEnabled = env->GetMethodID(effectClass, "getEnabled", "()Z");
        Jni::clearPendingException(env);
        jmethodID setEnabled = env->GetMethodID(effectClass, "setEnabled", "(Z)I");
        Jni::clearPendingException(env);
        if (getEnabled == nullptr || setEnabled == nullptr)
        {
            LOG_E(TAG, "Couldn't find either getEnabled or setEnabled method in AudioEffect class for "
                       "AcousticEchoCanceler !");
        }
        else
        {
            const jboolean enabled = env->CallBooleanMethod(g_aec, getEnabled);
            Jni::clearPendingException(env);
            LOG_I(TAG, "AcousticEchoCanceler enabled: %i", enabled ? 1 : 0);
            if (enabled)
            {
                LOG_W(TAG, "AcousticEchoCanceler already enabled");
            }
            else
            {
                // setEnabled answers with a status code, where 0 is success, so a refusal can come
                // without an exception.
                const jint rc = env->CallIntMethod(g_aec, setEnabled, JNI_TRUE);
                if (Jni::clearPendingException(env) || rc != 0)
                {
                    LOG_E(TAG, "Could not enable AcousticEchoCanceler: %i", rc);
                }
                else
                {
                    LOG_I(TAG, "AcousticEchoCanceler enabled");
                }
            }
        }
        env->DeleteLocalRef(effectClass);
    } while (false);
    env->DeleteLocalRef(aecClass);
}

// The effect is released, not only forgotten: an effect left to the garbage collector keeps its
// platform resources until then.
void PlatformDisableAec_Java(intptr_t, intptr_t, intptr_t, intptr_t)
{
    std::lock_guard<std::mutex> g(g_aecLock);
    // With no canceller this does nothing, so uninstall can call it without knowing whether one
    // was created.
    if (g_aec == nullptr)
    {
        return;
    }
    JniThread thread(g_vm);
    if (!thread.usable())
    {
        LOG_E(TAG, "g_vm->AttachCurrentThread failed");
        g_aec = nullptr;
        return;
    }
    JNIEnv* env = thread.env();
    jclass effectClass = env->FindClass(EFFECT_CLASS);
    jmethodID release = (effectClass != nullptr) ? env->GetMethodID(effectClass, "release", "()V") : nullptr;
    // One clear covers both lookups: if FindClass fails, GetMethodID is skipped, so at most one
    // exception is pending.
    Jni::clearPendingException(env);
    if (release != nullptr)
    {
        // release has to run while the global reference still holds the object. An exception from
        // it is dropped so that the reference is deleted in either case.
        env->CallVoidMethod(g_aec, release);
        Jni::clearPendingException(env);
    }
    deleteLocal(env, effectClass);
    env->DeleteGlobalRef(g_aec);
    // Null again, which lets the next PlatformEnableAec_Java create a canceller.
    g_aec = nullptr;
}

namespace JavaPlatformHooks
{
    void install()
    {
        // The hooks are filled in within one edit, and JavaDevices adds its own to the same table;
        // the host audio has its own installation afterwards.
        PlatformEditHostHooks([](PlatformHostHooks_t& h) {
            h.getNetworkInterfaceDeviceList = PlatformGetNetworkInterfaceDeviceList_Java;
            h.getAudioDeviceList = PlatformGetAudioDeviceList_Java;
            h.requestBeginServiceDiscovery = PlatformRequestBeginServiceDiscovery_Java;
            h.requestEndServiceDiscovery = PlatformRequestEndServiceDiscovery_Java;
            h.getTrustedRootCertificates = getAndroidTrustedRootCertificates;
            h.enableAec = PlatformEnableAec_Java;
            h.disableAec = PlatformDisableAec_Java;
            JavaDevices::installHooks(h);
        });
        JavaHostAudio::install();
    }

    void uninstall()
    {
        // Released first and by a direct call, so it does not depend on the hook table, whose
        // disableAec entry is about to go.
        PlatformDisableAec_Java(0, 0, 0, 0);
        // Mirrors install: a hook added there needs its null here, or the table would keep a
        // pointer to a function of this library after an unload.
        PlatformEditHostHooks([](PlatformHostHooks_t& h) {
            h.getNetworkInterfaceDeviceList = nullptr;
            h.getAudioDeviceList = nullptr;
            h.requestBeginServiceDiscovery = nullptr;
            h.requestEndServiceDiscovery = nullptr;
            h.getTrustedRootCertificates = nullptr;
            h.enableAec = nullptr;
            h.disableAec = nullptr;
            JavaDevices::uninstallHooks(h);
        });
        JavaHostAudio::uninstall();
    }
} // namespace JavaPlatformHooks
