// The logging, watchdog, notification and platform change natives of the host class, and the Java
// end of the log route: routed lines reach the host's named log method on "apiNotificationQ".

#include "ApiLogging.h"
#include "JavaGlobals.h"
#include "JavaMethodCache.h"
#include "JavaThread.h"
#include "JniText.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"

#include "com_quilmar_sonvek_engine_Engine.h"

#include <mutex>
#include <string>

namespace
{
    // An int, two strings and no result: the level, tag and line in the order in which
    // deliverLogLineToJava passes them.
    const char* LOG_METHOD_SIGNATURE = "(ILjava/lang/String;Ljava/lang/String;)V";

    // Guards the host's log method name and whether its lookup failed: the host's thread replaces the
    // name while the notification thread reads it.
    std::mutex g_logMethodLock;
    // Empty until the host names a method; while it is empty, lines are dropped.
    std::string g_jniLoggingHookMethodName;
    // A failed lookup drops every later line until a new name is set, rather than failing (and
    // logging) once per line.
    bool g_logMethodMissing = false;

    // Looks up the host's current log method by name and calls it with one line. The line is
    // dropped when no name is set, the method is known to be missing or a Java string cannot be
    // made.
    void deliverLogLineToJava(int level, const char* tag, const char* line)
    {
        std::string name;
        {
            // The name is copied so that the lock is free during the lookup and the Java call. A
            // host that sets a new name from inside its log method would otherwise block on this
            // mutex on its own thread.
            std::lock_guard<std::mutex> g(g_logMethodLock);
            if (g_logMethodMissing || g_jniLoggingHookMethodName.empty())
            {
                return;
            }
            name = g_jniLoggingHookMethodName;
        }

        EngineMethodCall call;
        {
            // The bypass ends with this block, so it covers the lookup but not the host's method.
            SonvekApi::LogRouteBypass bypass;
            call.lookUp(name.c_str(), LOG_METHOD_SIGNATURE);
        }
        if (!call.found())
        {
            std::lock_guard<std::mutex> g(g_logMethodLock);
            // The host may have set another name during the lookup. If "logA" fails while "logB"
            // is being set, the names differ, the flag stays clear and the next line tries "logB".
            if (g_jniLoggingHookMethodName == name)
            {
                g_logMethodMissing = true;
            }
            return;
        }

        JNIEnv* env = call.env();
        jstring t = Jni::newJavaString(env, tag);
        jstring l = Jni::newJavaString(env, line);
        if (t != nullptr && l != nullptr)
        {
            env->CallVoidMethod(call.host(), call.method(), static_cast<jint>(level), t, l);
            clearHostException(env, name.c_str());
        }
        // Each string is deleted on its own, as one may exist without the other, and at once, so
        // references do not pile up on a thread that delivers many lines.
        if (t != nullptr)
        {
            env->DeleteLocalRef(t);
        }
        if (l != nullptr)
        {
            env->DeleteLocalRef(l);
        }
    }
} // namespace

extern "C" {

// Routes log lines to the named host method; a null or empty name ends the route. Null leaves the
// stored name as it is, and without a logger the call changes nothing and still answers OK.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekSetLoggingOutputOverride(JNIEnv* env, jobject,
                                                                                            jstring methodName)
{
    // A C++ exception must not leave a native method into the VM, so it becomes a result code here
    // and in the natives below that work with strings.
    try
    {
        if (g_logger == nullptr)
        {
            return SONVEK_RESULT_OK;
        }
        if (methodName == nullptr)
        {
            return SonvekApi::setLogRoute(nullptr);
        }
        const std::string name = stringFromJava(env, methodName);
        {
            // Stored before the route is set, so the first routed line already finds the name.
            // Clearing the flag gives the method a new lookup, even when the same name is set
            // again.
            std::lock_guard<std::mutex> g(g_logMethodLock);
            g_jniLoggingHookMethodName = name;
            g_logMethodMissing = false;
        }
        return SonvekApi::setLogRoute(name.empty() ? nullptr : deliverLogLineToJava);
    }
    catch (...)
    {
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekSetLogLevel(JNIEnv*, jobject, jint level)
{
    return SonvekApi::setLogLevel(level);
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekSetLogTagExtension(JNIEnv* env, jobject,
                                                                                      jstring extension)
{
    try
    {
        // The temporary string lives until the end of this statement, so the pointer is good only
        // for the duration of the call.
        return SonvekApi::setLogTagExtension(stringFromJava(env, extension).c_str());
    }
    catch (...)
    {
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekEnableSyslog(JNIEnv*, jobject, jint on)
{
    return SonvekApi::enableSyslog(on);
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekEnableNotifications(JNIEnv*, jobject, jint on)
{
    return SonvekApi::enableNotifications(on);
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekLogMsg(JNIEnv* env, jobject, jint level,
                                                                          jstring tag, jstring message)
{
    try
    {
        const char* callName = "Java_com_quilmar_sonvek_engine_Engine_sonvekLogMsg";
        // Tested before the strings are converted, so a call without an initialized engine does no
        // string work and gets its own result code.
        if (!SonvekApi::initializationCheck(callName))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        const std::string t = stringFromJava(env, tag);
        const std::string m = stringFromJava(env, message);
        return SonvekApi::logMessage(callName, level, t.c_str(), m.c_str());
    }
    catch (...)
    {
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekEnableWatchdog(JNIEnv*, jobject, jint on)
{
    try
    {
        return SonvekApi::enableWatchdog("Java_com_quilmar_sonvek_engine_Engine_sonvekEnableWatchdog", on);
    }
    catch (...)
    {
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekPlatformNotifyChanges(JNIEnv* env, jobject,
                                                                                         jstring jsonChangesArray)
{
    try
    {
        const char* callName = "Java_com_quilmar_sonvek_engine_Engine_sonvekPlatformNotifyChanges";
        if (!SonvekApi::initializationCheck(callName))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        // The JSON text is handed on as it came, without being parsed here; its temporary string
        // likewise lasts only for this call.
        return SonvekApi::platformNotifyChanges(callName, stringFromJava(env, jsonChangesArray).c_str());
    }
    catch (...)
    {
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
}

}
