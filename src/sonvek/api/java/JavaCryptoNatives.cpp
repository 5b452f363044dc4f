// The cryptography natives of the host class (encryption, signatures, the FIPS switch, the version
// and the hardware report), on the calling thread. The bodies are the API layer's; here the Java
// arguments are converted and every byte array is checked against what the call reads and writes
// before it is taken, so nothing is read or written beyond an array.

#include "ApiCryptoCalls.h"
#include "ApiResultString.h"
#include "JavaByteArrays.h"
#include "JavaNativeGuard.h"
#include "JavaThread.h"
#include "JniText.h"
#include "Log.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"

#include "com_quilmar_sonvek_engine_Engine.h"

#include <memory>
#include <string>

namespace
{
    using SonvekApi::TAG;

    // The IV, then the plaintext padded to whole blocks with at least one byte of padding.
    jlong encryptedSize(jint size)
    {
        // The division drops the remainder and the added 1 supplies the padding block, so an input
        // that already fills its blocks still grows by one: 15 bytes give 16 + 16 * 1 = 32, 16
        // bytes give 16 + 16 * 2 = 48. Widening to jlong first keeps a size near the jint maximum
        // from overflowing.
        return 16 + 16 * (static_cast<jlong>(size) / 16 + 1);
    }

    // Serves both directions and returns what runCipher reports, or the general failure when a
    // size check fails or the cipher or an array cannot be had. For decryption dst must hold as
    // many bytes as src even though the plaintext is shorter: 48 bytes in need room for 48, while
    // the plaintext is at most 31.
    jint transform(JNIEnv* env, bool encrypt, jbyteArray src, jint size, jbyteArray dst, jstring password)
    {
        const std::string pw = stringFromJava(env, password);
        const jlong needed = encrypt ? encryptedSize(size) : static_cast<jlong>(size);
        if (!JavaByteArrays::holds(env, src, size) || !JavaByteArrays::holds(env, dst, needed))
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        // The key derivation runs before the arrays are taken: they are held for the cipher alone.
        std::unique_ptr<Crypto::Transformer> cipher = SonvekApi::passwordCipher(encrypt, pw.c_str());
        // Nothing is held yet at this point, so a password that yields no cipher ends the call
        // with dst untouched.
        if (cipher == nullptr)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        // The input is only read, so JNI_ABORT lets it go without copying anything back; the
        // output's mode 0 writes a copied buffer back to dst. No other JNI call may be made while
        // critical arrays are held, which is why the password was converted earlier.
        CriticalBytes in(env, src, JNI_ABORT);
        CriticalBytes out(env, dst, 0);
        if (in.get() == nullptr || out.get() == nullptr)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        return SonvekApi::runCipher(*cipher, in.get(), static_cast<size_t>(size), out.get());
    }
}

extern "C" {

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekEncrypt(JNIEnv* env, jobject /*obj*/,
                                                                           jbyteArray src, jint size, jbyteArray dst,
                                                                           jstring passwordHexByteString)
{
    // The conversion and the cipher both run inside the lambda because a C++ exception must not
    // unwind into the Java VM; the general failure is the fallback given to the guard.
    return JavaNativeGuard::result(SONVEK_RESULT_GENERAL_FAILURE, [&]() -> jint {
        return transform(env, true, src, size, dst, passwordHexByteString);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekDecrypt(JNIEnv* env, jobject /*obj*/,
                                                                           jbyteArray src, jint size, jbyteArray dst,
                                                                           jstring passwordHexByteString)
{
    return JavaNativeGuard::result(SONVEK_RESULT_GENERAL_FAILURE, [&]() -> jint {
        return transform(env, false, src, size, dst, passwordHexByteString);
    });
}

JNIEXPORT jstring JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekGetVersion(JNIEnv* env, jobject /*obj*/)
{
    return Jni::newJavaString(env, SonvekApi::VERSION);
}

JNIEXPORT jstring JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekGetHardwareReport(JNIEnv* env,
                                                                                       jobject /*obj*/)
{
    LOG_D(TAG, "sonvekGetHardwareReport()");
    _thread_local_stringReturnValue.clear();
    return Jni::newJavaString(env, _thread_local_stringReturnValue);
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekSetFipsCrypto(JNIEnv* env, jobject /*obj*/,
                                                                                 jstring json)
{
    return JavaNativeGuard::result(SONVEK_RESULT_GENERAL_FAILURE, [&]() -> jint {
        const std::string text = stringFromJava(env, json);
        return SonvekApi::setFipsCrypto(text.c_str());
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekIsCryptoFipsValidated(JNIEnv* /*env*/,
                                                                                        jobject /*obj*/)
{
    return SonvekApi::isCryptoFipsValidated();
}

JNIEXPORT jstring JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekGenerateSignature(
    JNIEnv* env, jobject /*obj*/, jbyteArray block, jint size, jstring securityCertificateJson)
{
    return JavaNativeGuard::text(env, [&]() -> jstring {
        const std::string text = stringFromJava(env, securityCertificateJson);
        _thread_local_stringReturnValue.clear();
        if (!JavaByteArrays::holds(env, block, size))
        {
            return Jni::newJavaString(env, "");
        }
        // The result lives outside the inner block so that the array is released at the block's
        // end, before newJavaString calls into JNI, which is forbidden while a critical array is
        // held. If the array cannot be taken, the result stays empty and the host receives empty
        // text, as it does for a bad size.
        std::string result;
        {
            CriticalBytes bytes(env, block, JNI_ABORT);
            if (bytes.get() != nullptr)
            {
                result = SonvekApi::generateSignature(bytes.get(), static_cast<size_t>(size), text.c_str());
            }
        }
        return Jni::newJavaString(env, result);
    });
}

JNIEXPORT jint JNICALL Java_com_quilmar_sonvek_engine_Engine_sonvekVerifySignature(JNIEnv* env, jobject /*obj*/,
                                                                                   jbyteArray block, jint size,
                                                                                   jstring secureSignatureJson)
{
    return JavaNativeGuard::result(SONVEK_RESULT_GENERAL_FAILURE, [&]() -> jint {
        const std::string text = stringFromJava(env, secureSignatureJson);
        if (!JavaByteArrays::holds(env, block, size))
        {
            // Unlike encryption and decryption, a size the array cannot satisfy has its own code
            // here, so the host can tell it from an array that could not be taken.
            return SONVEK_RESULT_INVALID_PARAMETERS;
        }
        CriticalBytes bytes(env, block, JNI_ABORT);
        if (bytes.get() == nullptr)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        return SonvekApi::verifySignature(bytes.get(), static_cast<size_t>(size), text.c_str());
    });
}

}
