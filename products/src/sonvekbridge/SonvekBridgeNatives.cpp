// The natives of the Java host class com.quilmar.sonvekbridge.SonvekBridge: one service run on the
// runner thread, started, stopped and watched by the host.
#include "SonvekBridgeNatives.h"

#include "AndroidHostHooks.h"
#include "BridgeEntry.h"
#include "Log.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace
{
    const char* const TAG = "main";

    std::mutex g_nativesLock;   // guards the runner thread object and the argument lists
    std::atomic<bool> g_runnerDone{false};  // the runner has returned from its body; it may still need a join

    void runner()
    {
        androidRunnerThread();
        g_runnerDone = true;
    }
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvekbridge_SonvekBridge_startSonvekBridge(JNIEnv* env, jobject /*obj*/,
                                                                                               jobjectArray jargs)
{
    std::lock_guard<std::mutex> g(g_nativesLock);
    // One service at a time: the arguments of a running one stay as they are.
    if (_androidRunnerThreadObject.joinable())
    {
        // The run state reads 0 once the service has ended, before the host hears onProductStopped:
        // a host that starts again from there waits for the runner's last steps instead of being
        // refused. From inside that call (on the runner itself) it cannot wait for itself.
        if ((!g_runnerDone && androidGetRunState() != 0) ||
            _androidRunnerThreadObject.get_id() == std::this_thread::get_id())
        {
            LOG_E(TAG, "startSonvekBridge refused: the bridge service is already running");
            return -1;
        }
        _androidRunnerThreadObject.join();
    }
    // The runner points into these: a new run gets lists of its own.
    _androidArgs.clear();
    _androidCArgs.clear();
    jsize n = (jargs != nullptr) ? env->GetArrayLength(jargs) : 0;
    for (jsize i = 0; i < n; i++)
    {
        jstring s = static_cast<jstring>(env->GetObjectArrayElement(jargs, i));
        if (env->ExceptionCheck())
        {
            env->ExceptionClear();
            s = nullptr;
        }
        const char* chars = (s != nullptr) ? env->GetStringUTFChars(s, nullptr) : nullptr;
        _androidArgs.push_back(chars != nullptr ? chars : "");
        if (chars != nullptr)
        {
            env->ReleaseStringUTFChars(s, chars);
        }
        if (s != nullptr)
        {
            env->DeleteLocalRef(s);
        }
    }
    _androidArgCount = static_cast<jsize>(_androidArgs.size());
    for (std::string& a : _androidArgs)
    {
        _androidCArgs.push_back(&a[0]);
    }
    _androidCArgs.push_back(nullptr);
    g_runnerDone = false;
    _runState = 1;                      // running from here on, so a second start is refused at once
    _androidRunnerThreadObject = std::thread(runner);
    return 0;
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvekbridge_SonvekBridge_stopSonvekBridge(JNIEnv* /*env*/,
                                                                                              jobject /*obj*/)
{
    std::lock_guard<std::mutex> g(g_nativesLock);
    if (!_androidRunnerThreadObject.joinable())
    {
        return 0;
    }
    // A run that already ended (a failed start) needs no stop: the flag is never cleared.
    if (!g_runnerDone)
    {
        signalStop();
    }
    _androidRunnerThreadObject.join();
    return 0;
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvekbridge_SonvekBridge_getRunState(JNIEnv* /*env*/,
                                                                                         jobject /*obj*/)
{
    return androidGetRunState();
}

JNIEXPORT void JNICALL Java_com_quilmar_sonvekbridge_SonvekBridge_registerCallback(JNIEnv* env,
                                                                                             jobject /*obj*/,
                                                                                             jobject callbackObj)
{
    androidSetCallbackObject(env, callbackObj);
}
