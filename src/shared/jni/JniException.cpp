/*
 * Takes a pending Java exception off the calling thread and, when a description is wanted, calls
 * toString() on it through JNI and has stringOf turn the result into UTF-8.
 */
#include "JniException.h"

#include "JniText.h"

namespace Jni
{
    bool clearPendingException(JNIEnv* env, std::string* description)
    {
        if (env == nullptr || !env->ExceptionCheck())
        {
            return false;
        }
        if (description == nullptr)
        {
            env->ExceptionClear();
            return true;
        }

        // The reference is fetched before the clear because ExceptionOccurred answers null
        // afterwards; the clear precedes FindClass and the method call because neither may run
        // with an exception pending.
        jthrowable thrown = env->ExceptionOccurred();
        env->ExceptionClear();
        description->clear();
        if (thrown == nullptr)
        {
            return true;
        }
        jclass throwable = env->FindClass("java/lang/Throwable");
        jmethodID toString =
            (throwable != nullptr) ? env->GetMethodID(throwable, "toString", "()Ljava/lang/String;") : nullptr;
        // A failed lookup leaves toString null, so nothing is called and the check below clears
        // what the lookup threw.
        jstring text = (toString != nullptr) ? static_cast<jstring>(env->CallObjectMethod(thrown, toString)) : nullptr;
        if (env->ExceptionCheck())
        {
            // A toString() that throws in turn says nothing more; its own exception goes too.
            env->ExceptionClear();
            text = nullptr;
        }
        *description = (text != nullptr) ? stringOf(env, text) : std::string("(no description)");
        if (text != nullptr) env->DeleteLocalRef(text);
        if (throwable != nullptr) env->DeleteLocalRef(throwable);
        env->DeleteLocalRef(thrown);
        return true;
    }
}
