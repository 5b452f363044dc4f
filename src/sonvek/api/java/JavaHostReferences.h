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

    // A new local reference to the host's engine object, or null when none is held. An up-call
    // calls the host through it: the shutdown may delete the global reference meanwhile, on another
    // thread, and the local one keeps the object for the call.
    jobject newLocalEngineObject(JNIEnv* env);
}

// The host's engine object for one up-call, as a local reference deleted at scope end.
class HostEngineObject
{
public:
    explicit HostEngineObject(JNIEnv* env)
        : _env(env), _object((env != nullptr) ? JavaHostReferences::newLocalEngineObject(env) : nullptr)
    {
    }
    ~HostEngineObject()
    {
        if (_object != nullptr)
        {
            _env->DeleteLocalRef(_object);
        }
    }
    HostEngineObject(const HostEngineObject&) = delete;
    HostEngineObject& operator=(const HostEngineObject&) = delete;

    jobject get() const { return _object; }

private:
    JNIEnv* _env;
    jobject _object;
};
