#pragma once

// The Java binding as a test process meets it: one Java VM (made once, with the host classes of
// hosts/*.java and the host class jar on its class path) into which the binding is loaded as the VM
// would load it, host objects made in that VM, the library's log lines as the process logger writes
// them, and the natives called on a host thread.

#include "ConsoleLogger.h"
#include "JavaGlobals.h"
#include "JniThread.h"
#include "NetTestSupport.h"
#include "SonvekApiGlobals.h"
#include "TempDir.h"
#include "TestJavaVm.h"

#include <jni.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved);
extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void* reserved);

namespace JavaTest
{
    // What the VM itself printed: -Xcheck:jni writes its warnings there.
    class VmMessages
    {
    public:
        // Never destroyed: the VM's own threads may still print while the process exits.
        static VmMessages& get()
        {
            static VmMessages& m = *new VmMessages();
            return m;
        }

        static jint JNICALL vfprintfHook(FILE* fp, const char* format, va_list args)
        {
            char text[4096];
            va_list copy;
            va_copy(copy, args);
            vsnprintf(text, sizeof(text), format, copy);
            va_end(copy);
            {
                std::lock_guard<std::mutex> g(get()._m);
                get()._text += text;
            }
            return vfprintf(fp, format, args);
        }

        // The complaints of -Xcheck:jni seen so far: a bad call in a native, a native that left more
        // local references alive than it may, and the VM's SIGPIPE handler replaced.
        size_t jniComplaints()
        {
            std::lock_guard<std::mutex> g(_m);
            size_t n = 0;
            for (const char* needle : {"WARNING in native method", "FATAL ERROR in native method",
                                       "WARNING: JNI local refs:", "Warning: SIGPIPE handler modified!"})
            {
                for (size_t at = _text.find(needle); at != std::string::npos; at = _text.find(needle, at + 1))
                    n++;
            }
            return n;
        }

    private:
        std::mutex _m;
        std::string _text;
    };

    // Whether this run leaves the platform's echo canceller classes (our stand-ins) off the class path.
    inline bool withoutAndroidClasses()
    {
        return getenv("SV_TEST_NO_ANDROID_CLASSES") != nullptr;
    }

    // The VM (with -Xcheck:jni), with the binding loaded (again, when a test unloaded it).
    inline JavaVM* theVm()
    {
        static JavaVM* vm = makeTestJavaVmWithOptions(
            std::string(SV_TEST_JAVA_CLASSES) + ":" + SV_ENGINE_HOST_JAR +
                (withoutAndroidClasses() ? std::string() : std::string(":") + SV_TEST_ANDROID_CLASSES),
            {{const_cast<char*>("-Xcheck:jni"), nullptr},
             {const_cast<char*>("vfprintf"), reinterpret_cast<void*>(&VmMessages::vfprintfHook)}});
        if (vm != nullptr && !g_libraryInitCalled.load())
        {
            JniThread t(vm);
            EXPECT_EQ(JNI_VERSION_1_6, JNI_OnLoad(vm, nullptr));
        }
        return vm;
    }

    // A new global reference to a new object of the named class (no-argument constructor).
    inline jobject newObject(JNIEnv* env, const char* className)
    {
        jclass cls = env->FindClass(className);
        EXPECT_NE(nullptr, cls) << className;
        if (cls == nullptr)
        {
            env->ExceptionClear();
            return nullptr;
        }
        jobject local = env->NewObject(cls, env->GetMethodID(cls, "<init>", "()V"));
        EXPECT_FALSE(env->ExceptionCheck()) << className;
        jobject global = env->NewGlobalRef(local);
        env->DeleteLocalRef(local);
        env->DeleteLocalRef(cls);
        return global;
    }

    inline std::string stringOf(JNIEnv* env, jstring s)
    {
        if (s == nullptr)
            return "(null)";
        const char* c = env->GetStringUTFChars(s, nullptr);
        std::string out = c;
        env->ReleaseStringUTFChars(s, c);
        return out;
    }

    inline void setStringField(JNIEnv* env, jobject o, const char* field, const char* value)
    {
        jclass cls = env->GetObjectClass(o);
        jstring s = (value != nullptr) ? env->NewStringUTF(value) : nullptr;
        env->SetObjectField(o, env->GetFieldID(cls, field, "Ljava/lang/String;"), s);
        if (s != nullptr)
            env->DeleteLocalRef(s);
        env->DeleteLocalRef(cls);
    }

    inline int callInt(JNIEnv* env, jobject o, const char* method)
    {
        jclass cls = env->GetObjectClass(o);
        int v = env->CallIntMethod(o, env->GetMethodID(cls, method, "()I"));
        EXPECT_FALSE(env->ExceptionCheck()) << method;
        env->DeleteLocalRef(cls);
        return v;
    }

    // The calls an event host recorded, in order.
    inline std::vector<std::string> recordedCalls(JNIEnv* env, jobject host)
    {
        std::vector<std::string> v;
        jclass cls = env->GetObjectClass(host);
        jmethodID call = env->GetMethodID(cls, "call", "(I)Ljava/lang/String;");
        const int n = callInt(env, host, "callCount");
        for (int i = 0; i < n; i++)
        {
            jstring s = static_cast<jstring>(env->CallObjectMethod(host, call, static_cast<jint>(i)));
            EXPECT_FALSE(env->ExceptionCheck());
            v.push_back(stringOf(env, s));
            env->DeleteLocalRef(s);
        }
        env->DeleteLocalRef(cls);
        return v;
    }

    // What the process logger wrote while captured, whole lines with their prefix.
    class LogCapture
    {
    public:
        static LogCapture& get()
        {
            static LogCapture c;
            return c;
        }

        // Routes the current process logger's lines here (a new load makes a new logger).
        void attach(ILogger::Level level = ILogger::debug)
        {
            ConsoleLogger* logger = dynamic_cast<ConsoleLogger*>(g_logger);
            ASSERT_NE(nullptr, logger);
            logger->setMaxLevel(level);
            logger->setOutputOverrideHook(hook);
        }

        void clear()
        {
            std::lock_guard<std::mutex> g(_m);
            _lines.clear();
        }

        size_t count(const std::string& needle)
        {
            std::lock_guard<std::mutex> g(_m);
            size_t n = 0;
            for (const std::string& l : _lines)
                n += (l.find(needle) != std::string::npos);
            return n;
        }

        std::vector<std::string> lines()
        {
            std::lock_guard<std::mutex> g(_m);
            return _lines;
        }

    private:
        static void hook(ILogger::Level, const char*, const char* line)
        {
            LogCapture& c = get();
            std::lock_guard<std::mutex> g(c._m);
            c._lines.push_back(line);
        }

        std::mutex _m;
        std::vector<std::string> _lines;
    };

    using ::TempDir;

    // A policy for a data directory; nic empty leaves the interface to the initialize call.
    inline std::string policyFor(const std::string& dir, const std::string& nic, const std::string& audio = "{}")
    {
        return R"({"security":{"certificate":{"certificate":"test-certificate","key":"test-key"}},"dataDirectory":")" +
               dir + R"(","networking":{"defaultNic":")" + nic +
               R"("},"timelines":{"enabled":false},"audio":)" + audio +
               R"(,"internals":{"watchdog":{"enabled":false}}})";
    }

    constexpr const char* IDENTITY = R"({"nodeId":"{a5c8e2f0-1b2c-4d5e-8f90-123456789abc}","userId":"java-test"})";
}
