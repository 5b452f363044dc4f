#pragma once

#include <jni.h>

#include <string>

// What a Java-thread up-call of the binding needs before and after its JNI calls.
typedef struct
{
    JNIEnv* env;            // the calling thread's environment
    bool detachOnExit;      // attached by enterJavaThread: leaveJavaThread detaches it
} _JavaThreadInfo_t;

// Makes inf->env usable on the calling thread, attaching a thread the VM does not know; true when it
// is usable.
bool enterJavaThread(_JavaThreadInfo_t* inf);
// Detaches only a thread that enterJavaThread attached.
void leaveJavaThread(_JavaThreadInfo_t* inf);

// A Java string's characters as UTF-8 (a null reference gives the empty text); characters outside the
// basic plane arrive as 4-byte UTF-8, never in the VM's modified form.
std::string stringFromJava(JNIEnv* env, jstring str);

// A new global reference to the named class ("com/quilmar/sonvek/engine/Engine"); null when there is
// no such class, with the VM's exception cleared. The caller deletes it with DeleteGlobalRef.
jclass getJavaClass(JNIEnv* env, const char* className);
