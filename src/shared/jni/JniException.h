#pragma once

#include <jni.h>

#include <string>

namespace Jni
{
    // A Java exception must not stay pending on a thread that goes on making JNI calls: clears the
    // pending one, if any, and answers whether there was one. With description, also gives its
    // toString() (or its class name when that throws too), for a log line.
    bool clearPendingException(JNIEnv* env, std::string* description = nullptr);
}
