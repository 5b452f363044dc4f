// The mission natives of the host class: the mission is made on "apiCallQ" while the caller waits;
// the body is the API layer's.

#include "ApiMissionCalls.h"
#include "JavaNativeGuard.h"
#include "JavaThread.h"
#include "JniText.h"

#include "com_quilmar_sonvek_engine_Engine.h"

#include <string>

extern "C" {

// The Java texts are copied into local strings first, so the c_str() pointers stay valid for the
// whole wait in generateMission. The copies, the call and the making of the answer all run inside
// the guard's lambda: an exception in any of them ends as the empty String, and env is used on the
// thread it belongs to.
JNIEXPORT jstring JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekGenerateMission(JNIEnv* env, jobject /*obj*/,
                                                                                     jstring keyPhrase,
                                                                                     jint audioGroupCount,
                                                                                     jstring kestrixHost,
                                                                                     jstring missionName)
{
    return JavaNativeGuard::text(env, [&]() -> jstring {
        const std::string k = stringFromJava(env, keyPhrase);
        const std::string h = stringFromJava(env, kestrixHost);
        const std::string m = stringFromJava(env, missionName);
        return Jni::newJavaString(env, SonvekApi::generateMission(k.c_str(), audioGroupCount, h.c_str(), m.c_str()));
    });
}

// Works as sonvekGenerateMission does, with three more texts for the certificate store. The
// password is handed on as the text Java gave, with no decoding here.
JNIEXPORT jstring JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekGenerateMissionUsingCertStore(
    JNIEnv* env, jobject /*obj*/, jstring keyPhrase, jint audioGroupCount, jstring kestrixHost, jstring missionName,
    jstring certStoreFn, jstring certStorePasswordHexByteString, jstring certStoreElement)
{
    return JavaNativeGuard::text(env, [&]() -> jstring {
        const std::string k = stringFromJava(env, keyPhrase);
        const std::string h = stringFromJava(env, kestrixHost);
        const std::string m = stringFromJava(env, missionName);
        const std::string fn = stringFromJava(env, certStoreFn);
        const std::string pw = stringFromJava(env, certStorePasswordHexByteString);
        const std::string el = stringFromJava(env, certStoreElement);
        // Six of the arguments are plain texts passed by position, so a swapped pair would still
        // compile; keep them in the order generateMissionUsingCertStore takes.
        return Jni::newJavaString(env, SonvekApi::generateMissionUsingCertStore(k.c_str(), audioGroupCount, h.c_str(),
                                                                              m.c_str(), fn.c_str(), pw.c_str(),
                                                                              el.c_str()));
    });
}

}
