// The recording natives of the host class, on the calling thread; the bodies are the API layer's.

#include "ApiRiffCalls.h"
#include "JavaNativeGuard.h"
#include "JavaThread.h"
#include "JniText.h"
#include "SonvekInterface.h"

#include "com_quilmar_sonvek_engine_Engine.h"

#include <string>

extern "C" {

// Answers with verifyRiff's own result, since nothing is queued. No library state is checked in
// this function, unlike in the queued natives.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekVerifyRiff(JNIEnv* env, jobject /*obj*/,
                                                                              jstring fn)
{
    return JavaNativeGuard::result(SONVEK_RESULT_GENERAL_FAILURE, [&]() -> jint {
        // Held in a local so that the pointer from c_str() stays valid while verifyRiff runs.
        const std::string name = stringFromJava(env, fn);
        return SonvekApi::verifyRiff(name.c_str());
    });
}

// The descriptor comes back as a new Java string made on the calling thread, so the host has it
// when the call returns and no event follows from here.
JNIEXPORT jstring JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekGetRiffDescriptor(JNIEnv* env,
                                                                                       jobject /*obj*/, jstring fn)
{
    return JavaNativeGuard::text(env, [&]() -> jstring {
        const std::string name = stringFromJava(env, fn);
        return Jni::newJavaString(env, SonvekApi::getRiffDescriptor(name.c_str()));
    });
}

}
