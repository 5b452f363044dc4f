#pragma once

#include <jni.h>

// What the initialize native takes of the host and the shutdown native gives back: a global reference
// to the engine object, the engine and datagram classes, and the ids of the 18 fixed up-calls.
namespace JavaHostReferences
{
    // SONVEK_RESULT_OK, or SONVEK_RESULT_GENERAL_FAILURE when a fixed class or method is missing: then
    // the VM's exception is cleared and every reference taken here is released again.
    int take(JNIEnv* env, jobject engineObject);
    // Deletes the global references that are set; the method ids stay.
    void release(JNIEnv* env);
}
