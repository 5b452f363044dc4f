/*
 * Calls from native code to the host's Java object pass through HostCall, which loads the
 * registered object, obtains an environment for the calling thread and looks the method up by name
 * and signature on each call. androidSetCallbackObject() swaps the global reference and points the
 * platform hooks at the host or back to null. androidRunnerThread() wraps the service's entry in
 * host notices and keeps _runState. JNI_OnLoad() must have stored the VM first, because each
 * HostCall takes its environment from it.
 */
#include "AndroidHostHooks.h"

#include "JniException.h"
#include "JniText.h"
#include "JniThread.h"
#include "Platform.h"
#include "PlatformAndroidLog.h"
#include "PlatformHostHooks.h"
#include "ProductEntry.h"

#include <cstdarg>
#include <cstdio>

JavaVM* gJvm = nullptr;
std::atomic<jobject> gCallbackObject{nullptr};
std::atomic<int> _runState{0};
jsize _androidArgCount = 0;
std::vector<std::string> _androidArgs;
// The entry takes a char** array, so these point at the characters of _androidArgs; changing or
// growing that vector afterwards would leave them dangling.
std::vector<char*> _androidCArgs;
std::thread _androidRunnerThreadObject;

namespace
{
    const char* const TAG = "PAHOOKS";

    // Declared apart from its definition to carry the format attribute, which lets the compiler
    // check the arguments against the format.
    void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
    void logError(const char* format, ...)
    {
        // vsnprintf cuts a longer message to 1023 characters and ends it with a null.
        char text[1024];
        va_list a;
        va_start(a, format);
        vsnprintf(text, sizeof(text), format, a);
        va_end(a);
        PlatformLogWrite(PLATFORM_LOG_ERROR, TAG, text);
    }

    // One call into the registered object: the calling thread's environment (attached for this call
    // only when the VM did not know it), the object, and the checks every call makes.
    class HostCall
    {
    public:
        // _obj is declared before _thread and so is initialized first, which lets the thread's
        // initializer test it. Keep the members in that order.
        HostCall() : _obj(gCallbackObject.load()), _thread((_obj != nullptr) ? gJvm : nullptr) {}

        HostCall(const HostCall&) = delete;
        HostCall& operator=(const HostCall&) = delete;

        bool usable() const { return _obj != nullptr && _thread.usable(); }
        JNIEnv* env() const { return _thread.env(); }
        jobject object() const { return _obj; }

        // Null when the object has no such method; the lookup's exception is cleared.
        jmethodID method(const char* fn, const char* signature)
        {
            // Callers test usable() before this, since env() is dereferenced unchecked.
            JNIEnv* e = env();
            jclass cls = e->GetObjectClass(_obj);
            jmethodID m = (cls != nullptr) ? e->GetMethodID(cls, fn, signature) : nullptr;
            // A failed GetMethodID leaves a NoSuchMethodError pending, and most JNI calls are not
            // allowed until it is cleared.
            Jni::clearPendingException(e);
            if (cls != nullptr)
                e->DeleteLocalRef(cls);
            return m;
        }

        // A Java exception must not stay pending on a native thread: clear it and report it.
        bool threw(const char* shape, const char* fn)
        {
            if (!Jni::clearPendingException(env()))
                return false;
            logError("%s(%s): exception in the host method", shape, fn);
            return true;
        }

    private:
        // Loaded once, so the lookup and the call of one HostCall use the same object even if the
        // registration changes between them.
        jobject _obj;                   // borrowed: the registration's global reference
        JniThread _thread;
    };

    std::string hostNetworkInterfaceDeviceList()
    {
        return androidCallbackReturnString("getAndroidNetworkInterfaceDeviceList");
    }
}

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/)
{
    gJvm = vm;
    return JNI_VERSION_1_6;
}

void androidSetCallbackObject(JNIEnv* env, jobject callbackObj)
{
    // The shared pointer becomes null before the old reference is deleted, so a HostCall made from
    // here on finds no object until the new one is stored.
    jobject previous = gCallbackObject.exchange(nullptr);
    if (previous != nullptr)
        env->DeleteGlobalRef(previous);
    // The argument is a local reference that ends with the native call; a global one stays valid
    // across threads and later calls.
    jobject current = (callbackObj != nullptr) ? env->NewGlobalRef(callbackObj) : nullptr;
    gCallbackObject = current;

    // Without an object the platform layer keeps this system's own interface list and roots.
    PlatformEditHostHooks([current](PlatformHostHooks_t& hooks) {
        hooks.getNetworkInterfaceDeviceList = (current != nullptr) ? hostNetworkInterfaceDeviceList : nullptr;
        hooks.getTrustedRootCertificates = (current != nullptr) ? getAndroidTrustedRootCertificates : nullptr;
    });
}

int androidGetRunState()
{
    return _runState;
}

// The order matters to a host that asks for the run state inside a notice: it reads 1 during
// onProductStarting and 0 during onProductStopped. onProductStarted is sent before the entry is
// called, because startProduct() returns only once the service has stopped.
void androidRunnerThread()
{
    PlatformSetThreadName("androidRunner");
    _runState = 1;
    androidCallbackInt("onProductStarting", 0);
    androidCallbackInt("onProductStarted", 0);
    const int rc = startProduct(static_cast<int>(_androidArgCount), _androidCArgs.data());
    _runState = 0;
    androidCallbackInt("onProductStopped", rc);
}

void androidCallbackInt(const char* fn, int val)
{
    HostCall call;
    if (!call.usable())
        return;
    // The signature must match the Java method exactly: one int parameter and no result. A method
    // of the same name taking a long is not found.
    jmethodID m = call.method(fn, "(I)V");
    if (m == nullptr)
    {
        logError("androidCallbackInt(%s): method not found", fn);
        return;
    }
    call.env()->CallVoidMethod(call.object(), m, static_cast<jint>(val));
    call.threw("androidCallbackInt", fn);
}

void androidCallbackString(const char* fn, const char* val)
{
    HostCall call;
    if (!call.usable())
        return;
    jmethodID m = call.method(fn, "(Ljava/lang/String;)V");
    if (m == nullptr)
    {
        logError("androidCallbackString(%s): method not found", fn);
        return;
    }
    JNIEnv* env = call.env();
    // This makes a local reference, which is given back below because a native thread that stays
    // attached has no return to Java that would free it.
    jstring s = Jni::newJavaString(env, val);
    if (s == nullptr)
    {
        logError("%s(%s): the VM could not make the text", "androidCallbackString", fn);
        return;
    }
    env->CallVoidMethod(call.object(), m, s);
    call.threw("androidCallbackString", fn);
    env->DeleteLocalRef(s);
}

std::string androidCallbackReturnString(const char* fn)
{
    HostCall call;
    if (!call.usable())
        return std::string();
    jmethodID m = call.method(fn, "()Ljava/lang/String;");
    if (m == nullptr)
    {
        logError("androidCallbackReturnString(%s): method not found", fn);
        return std::string();
    }
    JNIEnv* env = call.env();
    jstring r = static_cast<jstring>(env->CallObjectMethod(call.object(), m));
    // The exception is tested first, since the result of a call that threw must not be used; the
    // test also clears it, so the thread can go on making JNI calls.
    if (call.threw("androidCallbackReturnString", fn) || r == nullptr)
        return std::string();
    // The text is copied into a std::string before the Java reference is dropped.
    std::string out = Jni::stringOf(env, r);
    env->DeleteLocalRef(r);
    return out;
}

std::vector<std::string> androidCallbackReturnStringArray(const char* fn)
{
    std::vector<std::string> out;
    HostCall call;
    if (!call.usable())
        return out;
    jmethodID m = call.method(fn, "()[Ljava/lang/String;");
    if (m == nullptr)
    {
        logError("androidCallbackReturnStringArray(%s): method not found", fn);
        return out;
    }
    JNIEnv* env = call.env();
    jobjectArray r = static_cast<jobjectArray>(env->CallObjectMethod(call.object(), m));
    if (call.threw("androidCallbackReturnStringArray", fn) || r == nullptr)
        return out;
    const jsize n = env->GetArrayLength(r);
    // Each element's reference is released within its own pass, so a long array does not fill the
    // local reference table. With three elements of which the second is null, the result has two
    // entries, and positions no longer match the array's.
    for (jsize i = 0; i < n; i++)
    {
        jstring e = static_cast<jstring>(env->GetObjectArrayElement(r, i));
        if (e == nullptr)
            continue;
        out.push_back(Jni::stringOf(env, e));
        env->DeleteLocalRef(e);
    }
    env->DeleteLocalRef(r);
    return out;
}

std::vector<std::string> getAndroidTrustedRootCertificates()
{
    return androidCallbackReturnStringArray("onPlatformGetTrustedRootCertificates");
}
