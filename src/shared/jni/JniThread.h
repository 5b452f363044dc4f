#pragma once

#include <jni.h>

namespace Jni
{
    // How a thread came to have its environment, and so what leaving it must undo.
    enum EnterResult_t
    {
        erAlreadyAttached = 0,  // a Java thread or one the host attached: stays attached
        erAttachedHere,         // attached by this call: detach when the work is done
        erNoEnvironment,        // GetEnv answered neither 0 nor JNI_EDETACHED
        erAttachFailed          // detached, and AttachCurrentThread refused
    };

    // The calling thread's environment at JNI 1.6 in *env (null on failure); a thread the VM does not
    // know is attached, without a name or group.
    EnterResult_t enterThread(JavaVM* vm, JNIEnv** env);

    // Detaches the thread when enterThread attached it; nothing otherwise.
    void leaveThread(JavaVM* vm, EnterResult_t how);

    inline bool entered(EnterResult_t how)
    {
        return how == erAlreadyAttached || how == erAttachedHere;
    }
}

// The calling thread's JNI environment for one piece of work: a thread the VM does not know is
// attached here and detached again when the object goes, so no attachment outlives the work.
class JniThread
{
public:
    explicit JniThread(JavaVM* vm);
    ~JniThread();

    JniThread(const JniThread&) = delete;
    JniThread& operator=(const JniThread&) = delete;

    bool usable() const { return _env != nullptr; }
    JNIEnv* env() const { return _env; }
    Jni::EnterResult_t how() const { return _how; }

private:
    JavaVM* _vm;                    // borrowed: the VM outlives every call into it
    JNIEnv* _env = nullptr;
    Jni::EnterResult_t _how = Jni::erNoEnvironment;
};
