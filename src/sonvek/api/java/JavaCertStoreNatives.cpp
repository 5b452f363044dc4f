// The certificate store natives of the host class, on the calling thread. The bodies are the API
// layer's; here the Java arguments are converted and the byte arrays checked against their counts.

#include "ApiCertStoreCalls.h"
#include "JavaByteArrays.h"
#include "JavaNativeGuard.h"
#include "JavaThread.h"
#include "JniText.h"
#include "SonvekInterface.h"

#include "com_quilmar_sonvek_engine_Engine.h"

#include <string>

extern "C" {

// The exported name spells out the Java package, class and method, which is how the VM finds it by
// default; renaming one side alone breaks the link. The body runs as a lambda under
// JavaNativeGuard because the string copies can throw, and a C++ exception must not unwind into
// the VM.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekCreateCertStore(JNIEnv* env, jobject /*obj*/,
                                                                                   jstring fileName,
                                                                                   jstring passwordHexByteString)
{
    return JavaNativeGuard::result(SONVEK_RESULT_GENERAL_FAILURE, [&]() -> jint {
        // These are native copies that live until the lambda returns, so the c_str() pointers hold
        // for the whole API call but no longer.
        const std::string fn = stringFromJava(env, fileName);
        const std::string pw = stringFromJava(env, passwordHexByteString);
        return SonvekApi::createCertStore(fn.c_str(), pw.c_str());
    });
}

// Same arguments and conversions as the create native; the API call is the sole difference.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekOpenCertStore(JNIEnv* env, jobject /*obj*/,
                                                                                 jstring fileName,
                                                                                 jstring passwordHexByteString)
{
    return JavaNativeGuard::result(SONVEK_RESULT_GENERAL_FAILURE, [&]() -> jint {
        const std::string fn = stringFromJava(env, fileName);
        const std::string pw = stringFromJava(env, passwordHexByteString);
        return SonvekApi::openCertStore(fn.c_str(), pw.c_str());
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekSetCertStore(JNIEnv* env, jobject /*obj*/,
                                                                                jbyteArray buff, jint size,
                                                                                jstring passwordHexByteString)
{
    return JavaNativeGuard::result(SONVEK_RESULT_GENERAL_FAILURE, [&]() -> jint {
        // The password is converted before the array is taken: stringFromJava works through env,
        // and no other JNI call is allowed while critical access is held.
        const std::string pw = stringFromJava(env, passwordHexByteString);
        // Turns away a null array, a negative size and a size past the array's end. With a
        // 100-byte array, 120 fails, as 100 >= 120 is false; 60 passes and the API is told of 60
        // bytes; 0 passes too. The cast to size_t below depends on this, since -1 would turn into
        // a huge length.
        if (!JavaByteArrays::holds(env, buff, size))
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        // JNI_ABORT drops a possible copy without writing it back, which suits bytes that are just
        // read. The release comes when image goes out of scope, after setCertStore has returned,
        // so that call runs inside the critical region: it must not call into the VM or wait for
        // another Java thread.
        CriticalBytes image(env, buff, JNI_ABORT);
        if (image.get() == nullptr)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        return SonvekApi::setCertStore(image.get(), static_cast<size_t>(size), pw.c_str());
    });
}

// No argument comes from Java and no text goes back, so there is nothing to convert; the API's
// code is returned as it is, outside the guard.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekCloseCertStore(JNIEnv* /*env*/, jobject /*obj*/)
{
    return SonvekApi::closeCertStore();
}

JNIEXPORT jstring JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekGetCertStoreDescriptor(JNIEnv* env,
                                                                                            jobject /*obj*/)
{
    // The text natives use the guard's other form, which takes env instead of a failure code, as
    // their result is a jstring.
    return JavaNativeGuard::text(env, [&]() -> jstring {
        return Jni::newJavaString(env, SonvekApi::getCertStoreDescriptor());
    });
}

JNIEXPORT jstring JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekQueryCertStoreContents(
    JNIEnv* env, jobject /*obj*/, jstring fileName, jstring passwordHexByteString)
{
    return JavaNativeGuard::text(env, [&]() -> jstring {
        const std::string fn = stringFromJava(env, fileName);
        const std::string pw = stringFromJava(env, passwordHexByteString);
        // The Java string is built within this one expression, while fn and pw still exist.
        return Jni::newJavaString(env, SonvekApi::queryCertStoreContents(fn.c_str(), pw.c_str()));
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekSetCertStoreCertificateTags(JNIEnv* env,
                                                                                              jobject /*obj*/,
                                                                                              jstring id,
                                                                                              jstring tags)
{
    return JavaNativeGuard::result(SONVEK_RESULT_GENERAL_FAILURE, [&]() -> jint {
        const std::string i = stringFromJava(env, id);
        const std::string t = stringFromJava(env, tags);
        return SonvekApi::setCertStoreCertificateTags(i.c_str(), t.c_str());
    });
}

// Certificate and key are PEM text, so they come as strings and need neither a count check nor
// critical access, unlike the P12 form below.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekSetCertStoreCertificatePem(
    JNIEnv* env, jobject /*obj*/, jstring id, jstring certificatePem, jstring privateKeyPem, jstring tags)
{
    return JavaNativeGuard::result(SONVEK_RESULT_GENERAL_FAILURE, [&]() -> jint {
        const std::string i = stringFromJava(env, id);
        const std::string c = stringFromJava(env, certificatePem);
        const std::string k = stringFromJava(env, privateKeyPem);
        const std::string t = stringFromJava(env, tags);
        return SonvekApi::setCertStoreCertificatePem(i.c_str(), c.c_str(), k.c_str(), t.c_str());
    });
}

// Here size comes before the array, the reverse of sonvekSetCertStore, while the API call takes
// the pointer first. The strings are again copied before critical access begins.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekSetCertStoreCertificateP12(
    JNIEnv* env, jobject /*obj*/, jstring id, jint size, jbyteArray data, jstring password, jstring tags)
{
    return JavaNativeGuard::result(SONVEK_RESULT_GENERAL_FAILURE, [&]() -> jint {
        const std::string i = stringFromJava(env, id);
        const std::string p = stringFromJava(env, password);
        const std::string t = stringFromJava(env, tags);
        if (!JavaByteArrays::holds(env, data, size))
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        CriticalBytes p12(env, data, JNI_ABORT);
        // A failed length check and a VM that cannot give the elements return the same code, so
        // Java cannot tell them apart.
        if (p12.get() == nullptr)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        return SonvekApi::setCertStoreCertificateP12(i.c_str(), p12.get(), static_cast<size_t>(size), p.c_str(),
                                                     t.c_str());
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekDeleteCertStoreCertificate(JNIEnv* env,
                                                                                             jobject /*obj*/,
                                                                                             jstring id)
{
    return JavaNativeGuard::result(SONVEK_RESULT_GENERAL_FAILURE, [&]() -> jint {
        const std::string i = stringFromJava(env, id);
        return SonvekApi::deleteCertStoreCertificate(i.c_str());
    });
}

JNIEXPORT jstring JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekGetCertStoreCertificatePem(JNIEnv* env,
                                                                                                jobject /*obj*/,
                                                                                                jstring id)
{
    return JavaNativeGuard::text(env, [&]() -> jstring {
        const std::string i = stringFromJava(env, id);
        return Jni::newJavaString(env, SonvekApi::getCertStoreCertificatePem(i.c_str()));
    });
}

// Five strings of one type follow each other: target id, source id, source file, source password,
// tags. Swapping two still compiles, so the order has to be kept in step with the API call by
// hand.
JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekImportCertStoreElementFromCertStore(
    JNIEnv* env, jobject /*obj*/, jstring id, jstring srcId, jstring srcFileName, jstring srcPasswordHexByteString,
    jstring tags)
{
    return JavaNativeGuard::result(SONVEK_RESULT_GENERAL_FAILURE, [&]() -> jint {
        const std::string i = stringFromJava(env, id);
        const std::string si = stringFromJava(env, srcId);
        const std::string sf = stringFromJava(env, srcFileName);
        const std::string sp = stringFromJava(env, srcPasswordHexByteString);
        const std::string t = stringFromJava(env, tags);
        return SonvekApi::importCertStoreElementFromCertStore(i.c_str(), si.c_str(), sf.c_str(), sp.c_str(), t.c_str());
    });
}

// Works from the PEM text alone, with no store id, file or password.
JNIEXPORT jstring JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekGetArrayOfCertificateDescriptorsFromPem(
    JNIEnv* env, jobject /*obj*/, jstring pem)
{
    return JavaNativeGuard::text(env, [&]() -> jstring {
        const std::string p = stringFromJava(env, pem);
        return Jni::newJavaString(env, SonvekApi::getArrayOfCertificateDescriptorsFromPem(p.c_str()));
    });
}

// Takes the same input as the array form above; the API call it makes is what differs.
JNIEXPORT jstring JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekGetCertificateDescriptorFromPem(JNIEnv* env,
                                                                                                     jobject /*obj*/,
                                                                                                     jstring pem)
{
    return JavaNativeGuard::text(env, [&]() -> jstring {
        const std::string p = stringFromJava(env, pem);
        return Jni::newJavaString(env, SonvekApi::getCertificateDescriptorFromPem(p.c_str()));
    });
}

}
