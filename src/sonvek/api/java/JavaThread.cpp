/*
 * Adapts the Jni helpers to the binding's thread record and class lookup, with enterJavaThread and
 * leaveJavaThread used as a pair on the same thread and sharing g_vm.
 */
#include "JavaThread.h"

#include "JavaGlobals.h"
#include "JniException.h"
#include "JniText.h"
#include "JniThread.h"

bool enterJavaThread(_JavaThreadInfo_t* inf)
{
    const Jni::EnterResult_t how = Jni::enterThread(g_vm, &inf->env);
    inf->detachOnExit = (how == Jni::erAttachedHere);
    return Jni::entered(how);
}

void leaveJavaThread(_JavaThreadInfo_t* inf)
{
    Jni::leaveThread(g_vm, inf->detachOnExit ? Jni::erAttachedHere : Jni::erAlreadyAttached);
    // Cleared so that leaving twice with the same record does not ask for a second detach.
    inf->detachOnExit = false;
}

std::string stringFromJava(JNIEnv* env, jstring str)
{
    return Jni::stringOf(env, str);
}

jclass getJavaClass(JNIEnv* env, const char* className)
{
    jclass local = env->FindClass(className);
    if (local == nullptr)
    {
        Jni::clearPendingException(env);
        return nullptr;
    }
    // A local reference ends with the native call or the detach; the global one outlasts both.
    jclass global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    return global;
}
