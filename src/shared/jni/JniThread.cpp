/*
 * Finds the calling thread's JNI environment, attaching the thread if the VM does not know it, and
 * later undoes just that attachment. The result of enterThread tells leaveThread what to do, and
 * JniThread ties the two to its lifetime.
 */
#include "JniThread.h"

namespace Jni
{
    EnterResult_t enterThread(JavaVM* vm, JNIEnv** env)
    {
        *env = nullptr;
        if (vm == nullptr)
        {
            return erNoEnvironment;
        }
        void* e = nullptr;
        const jint rc = vm->GetEnv(&e, JNI_VERSION_1_6);
        if (rc == JNI_OK)
        {
            *env = static_cast<JNIEnv*>(e);
            return erAlreadyAttached;
        }
        if (rc != JNI_EDETACHED)
        {
            return erNoEnvironment;
        }
        if (vm->AttachCurrentThread(&e, nullptr) != JNI_OK || e == nullptr)
        {
            return erAttachFailed;
        }
        *env = static_cast<JNIEnv*>(e);
        return erAttachedHere;
    }

    void leaveThread(JavaVM* vm, EnterResult_t how)
    {
        if (how == erAttachedHere && vm != nullptr)
        {
            vm->DetachCurrentThread();
        }
    }
}

JniThread::JniThread(JavaVM* vm) : _vm(vm)
{
    _how = Jni::enterThread(vm, &_env);
}

JniThread::~JniThread()
{
    // DetachCurrentThread acts on the thread that calls it, so the object must be destroyed on the
    // thread that created it.
    Jni::leaveThread(_vm, _how);
}
