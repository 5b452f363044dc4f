#pragma once

#include "JniText.h"
#include "SonvekInterface.h"

#include <jni.h>

// Nothing is thrown back into the VM: a native whose body throws (out of memory while copying its
// arguments) answers failure, and a text native the empty String.
namespace JavaNativeGuard
{
    template <typename Body>
    jint result(jint failed, Body&& body)
    {
        try
        {
            return body();
        }
        catch (...)
        {
            return failed;
        }
    }

    template <typename Body>
    jstring text(JNIEnv* env, Body&& body)
    {
        try
        {
            return body();
        }
        catch (...)
        {
            return Jni::newJavaString(env, "");
        }
    }
}
