#pragma once

#include "ApiEngineLife.h"

#include <jni.h>

typedef enum
{
    failure = 0,        // no environment or no method id; nothing to undo
    okWithDetach = 1,   // found; the thread was attached for this call: detach it when done
    okNoDetach = 2      // found; the thread was attached already
} GetJavaMethodResult_t;

// The calling thread's environment (attaching a thread the VM does not know) and the id of the named
// method of the host's engine object, a subclass's own methods included. Ids are cached by name and
// signature; a miss asks the VM under the cache's lock, and only a found id is cached. The lock is
// never held while a Java method runs.
GetJavaMethodResult_t getEngineJavaMethod(JNIEnv** ppReturnedEnv, jmethodID* ppReturnedMethodId,
                                          const char* pszMethodName, const char* pszJavaSignature);

// As getEngineJavaMethod, for an up-call that then calls the method: also the engine object the
// method was found for, as a new local reference the caller deletes (the shutdown may release the
// global one meanwhile). No engine object held: failure, as for a missing method.
GetJavaMethodResult_t getEngineJavaMethodAndObject(JNIEnv** ppReturnedEnv, jmethodID* ppReturnedMethodId,
                                                   jobject* pReturnedObject, const char* pszMethodName,
                                                   const char* pszJavaSignature);

// One up-call to a by-name method of the host's engine object: the thread's environment, the method
// and the engine object (a local reference, so a shutdown on another thread cannot take it away
// mid-call). At scope end the reference goes and a thread the look-up attached is detached. The call
// is the host's code running on the calling thread, marked as such.
//
// A holder may also start empty and look up later (once): a caller that looks up only past a gate
// holds it by value, with every member set whatever the gate decides.
class EngineMethodCall
{
public:
    EngineMethodCall() = default;
    EngineMethodCall(const char* name, const char* signature) { lookUp(name, signature); }
    ~EngineMethodCall();
    EngineMethodCall(const EngineMethodCall&) = delete;
    EngineMethodCall& operator=(const EngineMethodCall&) = delete;

    // The look-up of an empty holder; true when found.
    bool lookUp(const char* name, const char* signature);
    bool found() const { return _found != failure; }
    JNIEnv* env() const { return _env; }
    jmethodID method() const { return _method; }
    jobject host() const { return _host; }

private:
    SonvekApi::HostCallbackMark _mark;
    JNIEnv* _env = nullptr;
    jmethodID _method = nullptr;
    jobject _host = nullptr;
    GetJavaMethodResult_t _found = failure;
};

// Empties the cache.
void clearEngineMethodCache();

// The initialize native's engine object: when its class is not the one the cache was filled for, the
// cache is emptied, since ids of one host class are no ids of another.
void useEngineMethodCacheFor(JNIEnv* env, jobject engineObject);

// After an up-call: a Java exception the host method threw must not stay pending on the thread. It
// is cleared, and written once per method name (a host method that keeps throwing is not a log
// flood).
void clearHostException(JNIEnv* env, const char* pszMethodName);
