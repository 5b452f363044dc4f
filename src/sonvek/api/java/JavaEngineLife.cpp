// The engine life natives of the host class: initialize, start, stop and shutdown.

#include "ApiEngineLife.h"
#include "ConfigurationObjects.h"
#include "JavaHostReferences.h"
#include "JavaLibrary.h"
#include "JavaThread.h"
#include "Log.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"

#include "com_quilmar_sonvek_engine_Engine.h"

namespace
{
    using SonvekApi::TAG;

    // Engine mode 1 exchanges its audio with the host at the rate and in the form the host's audio
    // objects use, and the host does its own processing.
    void applyAndroidPresets(ConfigurationObjects::EnginePolicy& p)
    {
        if (p.audio.android.engineMode != 1)
        {
            return;
        }
        // The assignments do not look at the old values: a mode 1 policy that asks for two
        // channels and aec enabled ends up with one channel and aec disabled, and the log line
        // records that this happened.
        p.audio.internalRate = 8000;
        p.audio.internalChannels = 1;
        p.audio.denoiseInput = false;
        p.audio.denoiseOutput = false;
        p.audio.aec.enabled = false;
        p.audio.vad.enabled = false;
        p.audio.inputAgc.enabled = false;
        p.audio.outputAgc.enabled = false;
        LOG_I(TAG, "NOTE: android audio policy presets have overridden application-provided policy settings!");
    }
}

extern "C" {

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekInitialize(JNIEnv* env, jobject engineObject,
                                                                              jstring enginePolicyConfiguration,
                                                                              jstring userIdentity,
                                                                              jstring tempStoragePath)
{
    // Built before the try block, so it also spans the catch handler and ends after the result is
    // chosen.
    SonvekApi::LifeCallScope scope;
    try
    {
        // Comes first so that a failed library set-up returns before any string is converted or
        // host reference taken.
        if (!LibraryInit())
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        SonvekApi::InitializeCall_t call;
        call.callName = "Java_com_quilmar_sonvek_engine_Engine_sonvekInitialize";
        call.policyText = stringFromJava(env, enginePolicyConfiguration);
        call.identityText = stringFromJava(env, userIdentity);
        call.tempStoragePath = stringFromJava(env, tempStoragePath);
        // References are taken and released through callbacks, leaving the moment to
        // initializeEngine. The captured env is valid only on this thread, and engineObject is a
        // local reference that ends with this native call, so the lambdas must run on this thread
        // and before the call returns.
        call.takeHostReferences = [env, engineObject]() { return JavaHostReferences::take(env, engineObject); };
        call.releaseHostReferences = [env]() { JavaHostReferences::release(env); };
        call.adjustPolicy = applyAndroidPresets;
        return SonvekApi::initializeEngine(call);
    }
    catch (...)
    {
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekStart(JNIEnv* /*env*/, jobject /*engineObject*/)
{
    SonvekApi::LifeCallScope scope;
    try
    {
        return SonvekApi::startEngine("Java_com_quilmar_sonvek_engine_Engine_sonvekStart");
    }
    catch (...)
    {
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekStop(JNIEnv* /*env*/, jobject /*engineObject*/)
{
    SonvekApi::LifeCallScope scope;
    try
    {
        // Can take as long as a running device hook: the HostVisit marks in JavaDevices.cpp stand
        // for callbacks this stop waits for.
        return SonvekApi::stopEngine("Java_com_quilmar_sonvek_engine_Engine_sonvekStop");
    }
    catch (...)
    {
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekShutdown(JNIEnv* env, jobject /*engineObject*/)
{
    SonvekApi::LifeCallScope scope;
    try
    {
        // The release is handed over and not done here: dropping the references before the
        // shutdown would take the host object away from a device hook that starts meanwhile.
        return SonvekApi::shutdownEngine("Java_com_quilmar_sonvek_engine_Engine_sonvekShutdown",
                                         [env]() { JavaHostReferences::release(env); });
    }
    catch (...)
    {
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
}

}
