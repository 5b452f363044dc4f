/*
 * Carries audio control and samples between the engine and an Android host. The functions that
 * install puts into the platform hook table run on engine threads and call Java methods of the
 * host's engine object or of its audio object. The two exported natives go the other way: the host
 * pushes recorded samples and pulls playout samples, and both reach the engine through the API
 * call queue while the gate is open. createAndroidAudio has to store g_javaAudioObject before the
 * start and stop calls can reach the host, and destroyAndroidAudio drops it again.
 */
#include "JavaHostAudio.h"

#include "ApiEngineLife.h"
#include "Engine.h"
#include "GlobalVars.h"
#include "JavaGlobals.h"
#include "JavaHostReferences.h"
#include "JavaMethodCache.h"
#include "JavaThread.h"
#include "JniText.h"
#include "Log.h"
#include "Platform.h"
#include "PlatformHostHooks.h"
#include "ReferencedBuffer.h"
#include "SonvekApiGlobals.h"
#include "TaskExecutor.h"
#include "UtilsClock.h"

#include "com_quilmar_sonvek_engine_Engine.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

// Holds a global reference because the thread that creates the audio object need not be the one
// that later calls it or drops it.
std::atomic<jobject> g_javaAudioObject{nullptr};

namespace
{
    using SonvekApi::TAG;

    // The count of one read travels as a signed 16-bit number.
    constexpr jint MAX_READ_SAMPLES = 32767;

    // A host method that throws must not leave its exception pending on an engine thread.
    int callIntMethod(JNIEnv* env, jobject obj, jmethodID m, const char* methodName, const char* jsonMetaData)
    {
        // The string may come back null and is then passed as a null argument. It is deleted below
        // because an attached native thread has no returning Java frame to free its local
        // references.
        jstring meta = Jni::newJavaString(env, jsonMetaData);
        const int result = env->CallIntMethod(obj, m, meta);
        // This has to come before further JNI work, since most JNI functions may not be called
        // while an exception is pending.
        clearHostException(env, methodName);
        if (meta != nullptr)
        {
            env->DeleteLocalRef(meta);
        }
        return result;
    }

    // The ids were looked up on the host class: an engine object of another class (a host that does
    // not derive from it) has no such methods, and calling them would bring the VM down.
    bool isHostEngine(JNIEnv* env, jobject engineObject)
    {
        // IsInstanceOf answers true for a null object, so the caller has to rule out null first,
        // as visitHostEngine does.
        return g_javaEngineClass != nullptr && env->IsInstanceOf(engineObject, g_javaEngineClass) == JNI_TRUE;
    }

    // Runs f(env, engine object) on the calling thread, entered for it, when the host's engine object
    // is held and of the host class; the object is a local reference for the visit.
    template <typename F> void visitHostEngine(F f)
    {
        // Declared first and so destroyed last: the mark spans entering the VM, the host's method
        // and leaving again.
        SonvekApi::HostCallbackMark mark;
        _JavaThreadInfo_t inf{};
        if (!enterJavaThread(&inf))
        {
            return;
        }
        {
            // The inner block ends before leaveJavaThread because the destructor of the local
            // reference calls through inf.env, which needs the thread to be still entered.
            HostEngineObject host(inf.env);
            if (host.get() != nullptr && isHostEngine(inf.env, host.get()))
            {
                f(inf.env, host.get());
            }
        }
        leaveJavaThread(&inf);
    }

    // The engine-object up-calls that take metadata and answer an int.
    int callEngine(jmethodID m, const char* methodName, const char* jsonMetaData)
    {
        // An early exit that spares entering the VM. It does not settle the matter, as the object
        // may be released right after the test, so visitHostEngine takes its own reference and
        // tests again.
        if (g_javaEngineObject.load() == nullptr || m == nullptr)
        {
            return 0;
        }
        // Stays 0 when visitHostEngine skips the call, so the engine cannot tell a skipped call
        // from a host that answered 0.
        int result = 0;
        visitHostEngine([&](JNIEnv* env, jobject host) {
            result = callIntMethod(env, host, m, methodName, jsonMetaData);
        });
        return result;
    }

    // The counterpart of callEngine for methods of the audio object. It calls through the global
    // reference itself and takes no local one, so destroyAndroidAudio must not run during the
    // call.
    int callAudio(jmethodID m, const char* methodName, const char* jsonMetaData)
    {
        jobject audioObject = g_javaAudioObject.load();
        if (audioObject == nullptr || m == nullptr)
        {
            return 0;
        }
        SonvekApi::HostCallbackMark mark;
        _JavaThreadInfo_t inf{};
        if (!enterJavaThread(&inf))
        {
            return 0;
        }
        const int result = callIntMethod(inf.env, audioObject, m, methodName, jsonMetaData);
        leaveJavaThread(&inf);
        return result;
    }

    // Answers without asking the host, so it needs neither an engine object nor an entered thread.
    bool hasHardwareAudio()
    {
        return true;
    }

    // A read on the library's own threads would wait for the queue it runs on (the audio up-calls run
    // on "engineMainQ", which the read waits for): refused at once. The first refusal is logged, the
    // later ones once per interval with their count, as a host may read every frame.
    constexpr uint64_t REFUSED_READ_WARNING_INTERVAL_MS = 10000;
    std::mutex g_refusedReadsLock;          // guards the three below
    // A flag of its own, because a last warning time of 0 cannot tell "not warned yet" from a real
    // tick, and the first refusal has to be logged even when the clock is still below the
    // interval.
    bool g_refusedReadWarned = false;
    uint64_t g_lastRefusedReadWarningMs = 0;
    uint64_t g_refusedReadsSinceWarning = 0;

    // Counts a refused read and logs when a warning is due. With refusals every 20 ms from tick 0,
    // the first logs a count of 1, the 499 from 20 to 9980 are only counted, and the one at 10000
    // logs 500, since a difference equal to the interval is no longer below it.
    void warnOfRefusedRead()
    {
        const uint64_t now = Utils::getTickMs();
        uint64_t refused = 0;
        {
            // Count and time are settled under the lock and the line is logged after it, so slow
            // logging does not hold up other refused readers.
            std::lock_guard<std::mutex> g(g_refusedReadsLock);
            g_refusedReadsSinceWarning++;
            if (g_refusedReadWarned && now - g_lastRefusedReadWarningMs < REFUSED_READ_WARNING_INTERVAL_MS)
            {
                return;
            }
            g_refusedReadWarned = true;
            g_lastRefusedReadWarningMs = now;
            refused = g_refusedReadsSinceWarning;
            g_refusedReadsSinceWarning = 0;
        }
        char thread[32];
        PlatformGetThreadName(thread, sizeof(thread));
        LOG_W(TAG,
              "sonvekInternalReadAndroidAudio called on the library's thread '%s' (an up-call or event method) "
              "answers 0: it would wait for that thread; read from the host's playout thread (%llu refused)",
              thread, static_cast<unsigned long long>(refused));
    }

    // Reads through g_globalVars without a test, so callers check that pointer first, as both
    // natives do.
    bool gateOpen()
    {
        return g_globalVars->allowInternalReadAndWriteAudio.load();
    }

    // ofs and len name a run of samples inside the array; anything else moves nothing.
    bool withinArray(JNIEnv* env, jshortArray jsa, jint ofs, jint len)
    {
        if (jsa == nullptr || ofs < 0 || len <= 0)
        {
            return false;
        }
        const jsize length = env->GetArrayLength(jsa);
        // Compares len with the room left instead of adding ofs and len, as that sum could
        // overflow. In an array of 480 with ofs 160, a len of 320 passes and 321 fails; ofs 480
        // leaves no room, so every positive len fails.
        return ofs <= length && len <= length - ofs;
    }
}

namespace JavaHostAudio
{
    // Asks the host's engine object for an audio object and keeps it. The result is 0 in every
    // case, so success shows only in g_javaAudioObject; a call while an object is already held
    // changes nothing.
    int createAndroidAudio(const char* jsonMetaData)
    {
        if (g_javaEngineObject.load() == nullptr || g_javaAudioObject.load() != nullptr ||
            g_java_onCreateAudio == nullptr)
        {
            return 0;
        }
        visitHostEngine([&](JNIEnv* env, jobject host) {
            jstring meta = Jni::newJavaString(env, jsonMetaData);
            jobject audio = env->CallObjectMethod(host, g_java_onCreateAudio, meta);
            clearHostException(env, "onCreateAudio");
            if (audio != nullptr)
            {
                // CallObjectMethod gives a local reference that is valid on this thread only. The
                // global one made from it serves later up-calls, after which the local one is no
                // longer needed.
                g_javaAudioObject.store(env->NewGlobalRef(audio));
                env->DeleteLocalRef(audio);
            }
            if (meta != nullptr)
            {
                env->DeleteLocalRef(meta);
            }
        });
        return 0;
    }

    // Tells the host first and drops the reference afterwards, so the audio object is still held
    // while onDestroyAudio runs. The reference is dropped even when the host cannot be told, for
    // example because its engine object has already been released.
    void destroyAndroidAudio()
    {
        SonvekApi::HostCallbackMark mark;
        _JavaThreadInfo_t inf{};
        if (!enterJavaThread(&inf))
        {
            return;
        }
        JNIEnv* env = inf.env;
        {
            HostEngineObject host(env);
            if (host.get() != nullptr && g_javaAudioObject.load() != nullptr && g_java_onDestroyAudio != nullptr &&
                isHostEngine(env, host.get()))
            {
                env->CallVoidMethod(host.get(), g_java_onDestroyAudio);
                clearHostException(env, "onDestroyAudio");
            }
        }
        // The exchange empties the global before the reference is deleted, so a later load finds
        // null instead of a dead reference, and of two callers only one gets the reference to
        // delete.
        jobject audio = g_javaAudioObject.exchange(nullptr);
        if (audio != nullptr)
        {
            env->DeleteGlobalRef(audio);
        }
        leaveJavaThread(&inf);
    }

    // Goes to the engine object, like the cleanup below, and so does not depend on
    // createAndroidAudio having obtained an audio object.
    int setupAndroidAudio(const char* jsonMetaData)
    {
        return callEngine(g_java_setupAndroidAudio, "setupAndroidAudio", jsonMetaData);
    }

    int cleanupAndroidAudio(const char* jsonMetaData)
    {
        return callEngine(g_java_cleanupAndroidAudio, "cleanupAndroidAudio", jsonMetaData);
    }

    // Does not go through callEngine because the Java method takes no metadata string. The answer
    // is 0 when the engine object or the id is missing, the thread cannot be entered or the object
    // is of another class.
    int getAndroidAudioSessionId()
    {
        if (g_javaEngineObject.load() == nullptr || g_java_getAndroidAudioSessionId == nullptr)
        {
            return 0;
        }
        int result = 0;
        visitHostEngine([&](JNIEnv* env, jobject host) {
            result = env->CallIntMethod(host, g_java_getAndroidAudioSessionId);
            clearHostException(env, "getAndroidAudioSessionId");
        });
        return result;
    }

    // Goes to the audio object, as the other start and stop calls do, and so answers 0 until
    // createAndroidAudio has stored one.
    int startAndroidRecording(const char* jsonMetaData)
    {
        return callAudio(g_java_onStartAudioRecording, "onStartAudioRecording", jsonMetaData);
    }

    int stopAndroidRecording(const char* jsonMetaData)
    {
        return callAudio(g_java_onStopAudioRecording, "onStopAudioRecording", jsonMetaData);
    }

    int startAndroidPlayout(const char* jsonMetaData)
    {
        return callAudio(g_java_onStartAudioPlayout, "onStartAudioPlayout", jsonMetaData);
    }

    // Takes the same steps as callAudio with a debug line between them, so the log shows how far a
    // stop has come. It answers 0 without an audio object or when the thread cannot be entered.
    int stopAndroidPlayout(const char* jsonMetaData)
    {
        LOG_D(TAG, "#DBG#:stopAndroidPlayout: starting");
        int result = 0;
        jobject audioObject = g_javaAudioObject.load();
        if (audioObject != nullptr)
        {
            LOG_D(TAG, "#DBG#:stopAndroidPlayout:before enterJavaThread");
            SonvekApi::HostCallbackMark mark;
            _JavaThreadInfo_t inf{};
            if (enterJavaThread(&inf))
            {
                JNIEnv* env = inf.env;
                jstring meta = Jni::newJavaString(env, jsonMetaData);
                LOG_D(TAG, "#DBG#:stopAndroidPlayout:before g_java_onStopAudioPlayout");
                result = env->CallIntMethod(audioObject, g_java_onStopAudioPlayout, meta);
                clearHostException(env, "onStopAudioPlayout");
                LOG_D(TAG, "#DBG#:stopAndroidPlayout:after g_java_onStopAudioPlayout");
                if (meta != nullptr)
                {
                    env->DeleteLocalRef(meta);
                }
                LOG_D(TAG, "#DBG#:stopAndroidPlayout:before leaveJavaThread");
                leaveJavaThread(&inf);
                LOG_D(TAG, "#DBG#:stopAndroidPlayout:after leaveJavaThread");
            }
            LOG_D(TAG, "#DBG#:stopAndroidPlayout:after enterJavaThread");
        }
        LOG_D(TAG, "#DBG#:stopAndroidPlayout: done");
        return result;
    }

    // Fills the audio slots of the hook table within one edit. A slot added here needs its null in
    // uninstall too, or the table would keep pointing at this layer.
    void install()
    {
        PlatformEditHostHooks([](PlatformHostHooks_t& h) {
            h.hasHardwareAudio = hasHardwareAudio;
            h.getAndroidAudioSessionId = getAndroidAudioSessionId;
            h.setupAndroidAudio = setupAndroidAudio;
            h.cleanupAndroidAudio = cleanupAndroidAudio;
            // This slot takes a function without a result, so the lambda drops the constant 0 that
            // createAndroidAudio returns.
            h.createAndroidAudio = [](const char* m) { JavaHostAudio::createAndroidAudio(m); };
            h.destroyAndroidAudio = destroyAndroidAudio;
            h.startAndroidRecording = startAndroidRecording;
            h.stopAndroidRecording = stopAndroidRecording;
            h.startAndroidPlayout = startAndroidPlayout;
            h.stopAndroidPlayout = stopAndroidPlayout;
        });
    }

    void uninstall()
    {
        PlatformEditHostHooks([](PlatformHostHooks_t& h) {
            h.hasHardwareAudio = nullptr;
            h.getAndroidAudioSessionId = nullptr;
            h.setupAndroidAudio = nullptr;
            h.cleanupAndroidAudio = nullptr;
            h.createAndroidAudio = nullptr;
            h.destroyAndroidAudio = nullptr;
            h.startAndroidRecording = nullptr;
            h.stopAndroidRecording = nullptr;
            h.startAndroidPlayout = nullptr;
            h.stopAndroidPlayout = nullptr;
        });
    }
}

extern "C" {

// Takes recorded samples from the host and queues them, so the host's recording thread does not
// wait for the engine to process them. There is no result: samples that are dropped, for instance
// at a closed gate, are not reported to the host.
JNIEXPORT void JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekInternalWriteAndroidAudio(JNIEnv* env, jobject,
                                                                                             jshortArray jsa, jint ofs,
                                                                                             jint len)
{
    if (g_globalVars == nullptr)
    {
        return;
    }
    // Marked before the gate is tested, so a stop that has closed the gate and seen no mark cannot
    // delete the engine under this call.
    SonvekApi::HostAudioMark mark;
    TaskExecutor* q = g_apiCallTaskExecutor.load();
    Engine* engine = g_pEngine.load();
    // The array is looked at last, so a call at a closed gate does no JNI work. The engine pointer
    // is needed here already, as the buffer is allocated from it.
    if (!gateOpen() || q == nullptr || engine == nullptr || !withinArray(env, jsa, ofs, len))
    {
        return;
    }
    // Until the matching release this thread may make no other JNI call and must not block for
    // long, so only the buffer allocation stands between the two.
    void* elements = env->GetPrimitiveArrayCritical(jsa, nullptr);
    if (elements == nullptr)
    {
        return;
    }
    // The cast comes before the addition, so ofs counts samples and not bytes: an ofs of 160 skips
    // 320 bytes.
    ReferencedBuffer* rb = engine->allocateInputAudioReferencedBuffer(static_cast<const int16_t*>(elements) + ofs,
                                                                      static_cast<size_t>(len));
    // JNI_ABORT because the samples were only read and nothing needs copying back. The release
    // precedes the null test of the buffer, so both outcomes give the array back.
    env->ReleasePrimitiveArrayCritical(jsa, elements, JNI_ABORT);
    if (rb == nullptr)
    {
        return;
    }
    // The holder releases the buffer when the task has run, or when the queue drops the task.
    q->submit("Java_com_quilmar_sonvek_engine_Engine_sonvekInternalWriteAndroidAudio",
              [buffer = RefPtr<ReferencedBuffer>::adopt(rb)]() {
                  // Loaded afresh because the mark ended when the native returned, and the engine
                  // seen there may be gone when the task runs. Without an engine the samples are
                  // dropped.
                  Engine* e = g_pEngine.load();
                  if (e != nullptr)
                  {
                      e->onWriteAndroidMicrophoneAudio(buffer.get());
                  }
              },
              TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX);
}

// Fills the array from ofs on with playout samples and returns how many were written, waiting for
// the engine meanwhile. The host has to go by the count: it may be less than len, and the array
// beyond it is left untouched.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekInternalReadAndroidAudio(JNIEnv* env, jobject,
                                                                                            jshortArray jsa, jint ofs,
                                                                                            jint len)
{
    if (g_globalVars == nullptr)
    {
        return 0;
    }
    if (SonvekApi::onLibraryQueueThread())
    {
        warnOfRefusedRead();
        return 0;
    }
    // Held until the native returns, and so across the whole wait, under the same rule as in the
    // write native.
    SonvekApi::HostAudioMark mark;
    TaskExecutor* q = g_apiCallTaskExecutor.load();
    if (!gateOpen() || q == nullptr || !withinArray(env, jsa, ofs, len))
    {
        return 0;
    }
    // The engine mixes into a buffer of ours while this thread waits; the Java array is written only
    // afterwards, so the VM is never held in critical access across the two queue hops.
    const jint wanted = std::min(len, MAX_READ_SAMPLES);
    // Sized by the capped request: a len of 40000 gives 32767 samples here, and the host has to
    // ask again for the rest.
    std::vector<int16_t> samples(static_cast<size_t>(wanted));
    // Stays 0 when the task finds no engine, so the read then answers 0.
    int16_t numRead = 0;
    // The task writes into this stack frame by reference, which holds only because the call waits
    // for it. With a plain submit it could write after the frame is gone.
    q->submitAndWait("Java_com_quilmar_sonvek_engine_Engine_sonvekInternalReadAndroidAudio",
                     [&samples, &numRead]() {
                         Engine* e = g_pEngine.load();
                         if (e != nullptr)
                         {
                             numRead = e->onReadAndroidSpeakerAudio(samples.data(), samples.size());
                         }
                     },
                     TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX);
    // Bounds the engine's answer on both sides: with 480 wanted, -1 becomes 0 and 500 becomes 480.
    // The copy below therefore stays inside both the vector and the range that withinArray
    // checked.
    const jint count = std::max<jint>(0, std::min<jint>(numRead, wanted));
    if (count > 0)
    {
        env->SetShortArrayRegion(jsa, ofs, count, samples.data());
    }
    return count;
}

} // extern "C"
