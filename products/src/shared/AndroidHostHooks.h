#pragma once

// The services' side of a Java host application: the VM kept at load, the host's callback object,
// the runner thread of the service's entry, calls into the host by method name, and the platform
// hooks the host supplies while a callback object is registered.

#include <jni.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

extern JavaVM* gJvm;                        // kept by JNI_OnLoad
extern std::atomic<jobject> gCallbackObject; // global reference to the host's object; null until registered
extern std::atomic<int> _runState;          // 1 while the runner thread runs the entry, otherwise 0

// The command line for the entry; filled by the services' start natives before the runner starts.
extern jsize _androidArgCount;
extern std::vector<std::string> _androidArgs;
extern std::vector<char*> _androidCArgs;    // points into _androidArgs, in the same order
extern std::thread _androidRunnerThreadObject;

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved);

// Replaces the registered object (null unregisters). While one is registered, the network interface
// list and the trusted roots of the platform layer come from it.
void androidSetCallbackObject(JNIEnv* env, jobject callbackObj);
int androidGetRunState();

// The body of the runner thread: tells the host the service starts, runs the entry, tells the host
// its return code.
void androidRunnerThread();

// Calls a method of the registered object by name, attaching the calling thread to the VM for the
// call when it is not attached. A missing method is logged and answers empty; so does a method that
// throws or returns null. Without a registered object nothing calls into the VM.
void androidCallbackInt(const char* fn, int val);
void androidCallbackString(const char* fn, const char* val);
std::string androidCallbackReturnString(const char* fn);
std::vector<std::string> androidCallbackReturnStringArray(const char* fn);

// The platform's trusted roots from the host, one PEM text each, null elements skipped.
std::vector<std::string> getAndroidTrustedRootCertificates();
