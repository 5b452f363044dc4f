/*
 * Checks array lengths for the natives and ties critical access to an object's lifetime, from
 * constructor to destructor.
 */
#include "JavaByteArrays.h"

namespace JavaByteArrays
{
    bool holds(JNIEnv* env, jbyteArray array, jlong count)
    {
        if (array == nullptr || count < 0)
        {
            return false;
        }
        return static_cast<jlong>(env->GetArrayLength(array)) >= count;
    }
}

CriticalBytes::CriticalBytes(JNIEnv* env, jbyteArray array, jint releaseMode)
    : _env(env), _array(array), _mode(releaseMode)
{
    if (_array != nullptr)
    {
        _bytes = static_cast<uint8_t*>(_env->GetPrimitiveArrayCritical(_array, nullptr));
    }
}

CriticalBytes::~CriticalBytes()
{
    // Null after a null array or a refused request; neither leaves anything to release.
    if (_bytes != nullptr)
    {
        _env->ReleasePrimitiveArrayCritical(_array, _bytes, _mode);
    }
}
