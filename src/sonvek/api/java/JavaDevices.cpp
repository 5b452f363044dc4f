// The device natives of the host class and the application network device hooks: a network device
// registered from Java is opened, closed, read and written by the host's own methods, its datagrams
// crossing in Engine$SonvekDatagram objects.

#include "JavaDevices.h"

#include "ApiDevices.h"
#include "ApiEngineLife.h"
#include "JavaGlobals.h"
#include "JavaHostReferences.h"
#include "JavaMethodCache.h"
#include "JavaThread.h"
#include "JniText.h"
#include "Log.h"
#include "PlatformHostHooks.h"
#include "SonvekApiGlobals.h"
#include "SonvekNetworkDevice.h"

#include "com_quilmar_sonvek_engine_Engine.h"

#include <chrono>
#include <cstring>

namespace
{
    using SonvekApi::TAG;

    // The registration's control callback: a Java host's device is served by the host methods the
    // hooks call, never through here.
    int javaProxy_networkDeviceCallback(int16_t, int32_t, const char*, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                        uintptr_t)
    {
        return -1;
    }

    jstring toJava(JNIEnv* env, const std::string& s)
    {
        return Jni::newJavaString(env, s);
    }

    // Accepts null so that clean-up paths can call it for objects that were never obtained. The
    // explicit release matters on a native thread that stays attached: its local references are
    // freed only on detach, so repeated hook calls would pile them up.
    void deleteLocal(JNIEnv* env, jobject o)
    {
        if (o != nullptr)
        {
            env->DeleteLocalRef(o);
        }
    }

    // One hook's visit to the host: the thread entered (or the hook's fatal line), the host object
    // and the metadata as a Java string; all of it undone when the visit ends. The host's method is a
    // callback the engine's stop waits for, which may take up to the time-out it is given.
    class HostVisit
    {
    public:
        // A time-out of zero or less marks the visit with 0 ms: -1 becomes 0, 250 stays 250. If
        // the thread cannot be entered, both references stay null, ready() is false and the
        // destructor has nothing to undo.
        HostVisit(const char* hookName, const char* jsonMetaData, int timeoutMs = 0)
            : _mark(std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0))
        {
            _entered = enterJavaThread(&_inf);
            if (!_entered)
            {
                LOG_F(TAG, "enterJavaThread(%s) failed", hookName);
                return;
            }
            _host = JavaHostReferences::newLocalEngineObject(_inf.env);
            _meta = Jni::newJavaString(_inf.env, jsonMetaData);
        }
        ~HostVisit()
        {
            if (_entered)
            {
                // The references belong to this thread's env, so they go before leaveJavaThread,
                // after which env may no longer be usable.
                deleteLocal(_inf.env, _meta);
                deleteLocal(_inf.env, _host);
                leaveJavaThread(&_inf);
            }
        }
        // A copy would delete the same references and leave the thread a second time.
        HostVisit(const HostVisit&) = delete;
        HostVisit& operator=(const HostVisit&) = delete;

        // The host can be called: the thread entered, a host object and the metadata.
        bool ready() const { return _entered && _host != nullptr && _meta != nullptr; }
        JNIEnv* env() const { return _inf.env; }
        jobject host() const { return _host; }
        jstring meta() const { return _meta; }

    private:
        // Declared first and therefore destroyed last: the mark outlasts the destructor body, so
        // the visit still counts as a running callback while the references are deleted and the
        // thread is left.
        SonvekApi::HostCallbackMark _mark;
        _JavaThreadInfo_t _inf{};
        bool _entered = false;
        jobject _host = nullptr;       // a local reference: a shutdown may drop the global one meanwhile
        jstring _meta = nullptr;
    };

    // Start and stop share their shape: the host's int answer, -1 when the host cannot be called.
    int callStartOrStop(const char* hookName, jmethodID method, const char* methodName, int16_t deviceId,
                        const char* jsonMetaData)
    {
        HostVisit visit(hookName, jsonMetaData);
        if (!visit.ready() || method == nullptr)
        {
            return -1;
        }
        JNIEnv* env = visit.env();
        int rc = env->CallIntMethod(visit.host(), method, static_cast<jint>(deviceId), visit.meta());
        // The value returned by a call that threw has no meaning, so it is replaced by -1, and the
        // exception is cleared before the visit's clean-up goes on using env.
        if (env->ExceptionCheck())
        {
            rc = -1;
            clearHostException(env, methodName);
        }
        return rc;
    }
} // namespace

// The control argument is left unused, since the Java host is reached through its cached method
// and not through a native callback.
int PlatformAppNetworkDeviceStart_Java(int16_t deviceId, const char* jsonMetaData, PlatformNetworkDeviceCtl_t)
{
    return callStartOrStop("PlatformAppNetworkDeviceStart", g_java_onPlatformAppNetworkDeviceStart,
                           "onPlatformAppNetworkDeviceStart", deviceId, jsonMetaData);
}

int PlatformAppNetworkDeviceStop_Java(int16_t deviceId, const char* jsonMetaData, PlatformNetworkDeviceCtl_t)
{
    return callStartOrStop("PlatformAppNetworkDeviceStop", g_java_onPlatformAppNetworkDeviceStop,
                           "onPlatformAppNetworkDeviceStop", deviceId, jsonMetaData);
}

// Returns the number of bytes copied, the host's own status when that is zero or negative, or -1
// on failure. The steps are the host's receive call, getStatus on the datagram, then getBytes; a
// positive status just says that there are bytes to fetch, and the array's length decides the
// result. With room for 1500 bytes, an array of 320 gives 320, while an empty one or one of 2000
// gives -1 and leaves the buffer untouched.
ssize_t PlatformAppNetworkDeviceRecvSonvekDatagram_Java(int16_t deviceId, uint8_t* buffer, size_t maxBufferSize,
                                                        int timeoutMs, const char* jsonMetaData,
                                                        PlatformNetworkDeviceCtl_t)
{
    if (maxBufferSize == 0 || buffer == nullptr)
    {
        return -1;
    }
    HostVisit visit("PlatformAppNetworkDeviceRecvSonvekDatagram", jsonMetaData, timeoutMs);
    if (!visit.ready())
    {
        return -1;
    }
    JNIEnv* env = visit.env();
    ssize_t result = -1;
    jobject dg = env->CallObjectMethod(visit.host(), g_java_onPlatformAppNetworkDeviceRecvSonvekDatagram,
                                       static_cast<jint>(deviceId), static_cast<jint>(timeoutMs), visit.meta());
    if (env->ExceptionCheck())
    {
        clearHostException(env, "onPlatformAppNetworkDeviceRecvSonvekDatagram");
        // The reference returned along with an exception is not valid, so it is dropped here and
        // the clean-up below skips it.
        dg = nullptr;
    }
    if (dg != nullptr)
    {
        const jint status = env->CallIntMethod(dg, g_javaSonvekDatagramStatus);
        if (env->ExceptionCheck())
        {
            clearHostException(env, "getStatus");
        }
        else if (status <= 0)
        {
            result = status;
        }
        else
        {
            jbyteArray bytes = static_cast<jbyteArray>(env->CallObjectMethod(dg, g_javaSonvekDatagramGetBytes));
            if (env->ExceptionCheck())
            {
                clearHostException(env, "getBytes");
                bytes = nullptr;
            }
            if (bytes != nullptr)
            {
                const jsize n = env->GetArrayLength(bytes);
                // A datagram larger than the buffer is dropped whole, not cut short. The length is
                // tested as positive before the cast to size_t.
                if (n >= 1 && static_cast<size_t>(n) <= maxBufferSize)
                {
                    env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte*>(buffer));
                    result = n;
                }
                env->DeleteLocalRef(bytes);
            }
        }
    }
    // Runs before visit is destroyed, while env still belongs to an entered thread.
    deleteLocal(env, dg);
    return result;
}

// Asks the host for a datagram object, fills it through setBytes with a Java copy of the buffer
// and passes it to the host's send method, whose int becomes the result. A failure at an earlier
// step leaves -1 and the send method is not called.
ssize_t PlatformAppNetworkDeviceSendSonvekDatagram_Java(int16_t deviceId, const uint8_t* buffer, size_t bufferSize,
                                                        int timeoutMs, const char* jsonMetaData,
                                                        PlatformNetworkDeviceCtl_t)
{
    // A Java array length is a signed 32-bit number: a size of 3000000000 would turn negative in
    // the cast to jsize, so it is refused here.
    if (bufferSize == 0 || buffer == nullptr || bufferSize > static_cast<size_t>(INT32_MAX))
    {
        return -1;
    }
    HostVisit visit("PlatformAppNetworkDeviceSendSonvekDatagram", jsonMetaData, timeoutMs);
    if (!visit.ready())
    {
        return -1;
    }
    JNIEnv* env = visit.env();
    ssize_t result = -1;
    jbyteArray bytes = nullptr;
    jobject dg = env->CallObjectMethod(visit.host(), g_java_onPlatformAllocateDatagram);
    if (env->ExceptionCheck())
    {
        clearHostException(env, "onPlatformAllocateDatagram");
        dg = nullptr;
    }
    // The array is requested only with a datagram in hand, so a null array next to a non-null
    // datagram can only mean that NewByteArray failed, which the last branch relies on.
    if (dg != nullptr)
    {
        bytes = env->NewByteArray(static_cast<jsize>(bufferSize));
    }
    if (bytes != nullptr)
    {
        env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(bufferSize), reinterpret_cast<const jbyte*>(buffer));
        env->CallVoidMethod(dg, g_javaSonvekDatagramSetBytes, bytes);
        if (env->ExceptionCheck())
        {
            clearHostException(env, "setBytes");
        }
        else
        {
            result = env->CallIntMethod(visit.host(), g_java_onPlatformAppNetworkDeviceSendSonvekDatagram,
                                        static_cast<jint>(deviceId), dg, static_cast<jint>(timeoutMs), visit.meta());
            if (env->ExceptionCheck())
            {
                clearHostException(env, "onPlatformAppNetworkDeviceSendSonvekDatagram");
                result = -1;
            }
        }
    }
    else if (dg != nullptr)
    {
        // NewByteArray failed: its OutOfMemoryError must not stay pending.
        clearHostException(env, "NewByteArray");
    }
    deleteLocal(env, bytes);
    deleteLocal(env, dg);
    return result;
}

namespace JavaDevices
{
    // Fills only the four application device entries and leaves the rest of the table alone;
    // uninstallHooks must clear the same four, or the platform layer would keep a pointer into the
    // Java host after removal.
    void installHooks(PlatformHostHooks_t& h)
    {
        h.appNetworkDeviceStart = PlatformAppNetworkDeviceStart_Java;
        h.appNetworkDeviceStop = PlatformAppNetworkDeviceStop_Java;
        h.appNetworkDeviceRecvDatagram = PlatformAppNetworkDeviceRecvSonvekDatagram_Java;
        h.appNetworkDeviceSendDatagram = PlatformAppNetworkDeviceSendSonvekDatagram_Java;
    }

    void uninstallHooks(PlatformHostHooks_t& h)
    {
        h.appNetworkDeviceStart = nullptr;
        h.appNetworkDeviceStop = nullptr;
        h.appNetworkDeviceRecvDatagram = nullptr;
        h.appNetworkDeviceSendDatagram = nullptr;
    }
}

extern "C" {

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekRefreshAudioDevices(JNIEnv*, jobject)
{
    try
    {
        return SonvekApi::refreshAudioDevices("Java_com_quilmar_sonvek_engine_Engine_sonvekRefreshAudioDevices");
    }
    catch (...)
    {
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
}

JNIEXPORT jstring JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekGetAudioDevices(JNIEnv* env, jobject)
{
    // Declared outside the try so that a failure still has a string to return: it is emptied and
    // goes to the host as empty text.
    std::string out;
    try
    {
        out = SonvekApi::audioDevicesJson();
    }
    catch (...)
    {
        out.clear();
    }
    return toJava(env, out);
}

JNIEXPORT jstring JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekGetNetworkInterfaceDevices(JNIEnv* env, jobject)
{
    std::string out;
    try
    {
        out = SonvekApi::networkInterfaceDevicesJson();
    }
    catch (...)
    {
        out.clear();
    }
    return toJava(env, out);
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekNetworkDeviceRegister(JNIEnv* env, jobject,
                                                                                         jstring jsonConfiguration)
{
    try
    {
        const char* callName = "Java_com_quilmar_sonvek_engine_Engine_sonvekNetworkDeviceRegister";
        if (!SonvekApi::initializationCheck(callName))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        // The converted string is a temporary that lives until this call returns, so the
        // registration must not keep the pointer.
        return SonvekApi::networkDeviceRegister(callName, stringFromJava(env, jsonConfiguration).c_str(),
                                                javaProxy_networkDeviceCallback);
    }
    catch (...)
    {
        return SONVEK_NETWORK_DEVICE_GENERAL_ERROR;
    }
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekNetworkDeviceUnregister(JNIEnv*, jobject,
                                                                                           jint deviceId)
{
    try
    {
        const char* callName = "Java_com_quilmar_sonvek_engine_Engine_sonvekNetworkDeviceUnregister";
        if (!SonvekApi::initializationCheck(callName))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        LOG_D(TAG, "sonvekNetworkDeviceUnregister(%d)", deviceId);
        // Device ids are 16 bits wide here as in the hooks; the log line above shows the number as
        // Java passed it.
        return SonvekApi::networkDeviceUnregister(callName, static_cast<int16_t>(deviceId));
    }
    catch (...)
    {
        return SONVEK_NETWORK_DEVICE_GENERAL_ERROR;
    }
}

}
