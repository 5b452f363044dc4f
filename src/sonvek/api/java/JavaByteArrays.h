#pragma once

#include <jni.h>

#include <cstdint>

// Java byte arrays as the natives hand them to the API layer: checked against the count the host
// gives before anything is taken, then held in critical access for the one operation only.
namespace JavaByteArrays
{
    // True when the array exists and holds at least `count` bytes (count >= 0).
    bool holds(JNIEnv* env, jbyteArray array, jlong count);
}

// The elements of one array in critical access, released when the object goes: mode JNI_ABORT for
// an array only read, 0 for one that receives output. No other JNI call may be made while one is held.
class CriticalBytes
{
public:
    CriticalBytes(JNIEnv* env, jbyteArray array, jint releaseMode);
    ~CriticalBytes();

    CriticalBytes(const CriticalBytes&) = delete;
    CriticalBytes& operator=(const CriticalBytes&) = delete;

    // Null when the VM could not give the elements.
    uint8_t* get() const { return _bytes; }

private:
    JNIEnv*     _env;
    jbyteArray  _array;
    jint        _mode;
    uint8_t*    _bytes = nullptr;
};
