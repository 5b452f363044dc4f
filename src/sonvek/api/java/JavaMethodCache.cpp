/*
 * Finds methods of the host's engine object by name and signature for code that calls up into
 * Java, and remembers the ids it finds. A request enters the thread, takes a local reference to
 * the engine object, then consults the map and asks the VM on a miss; the result code says whether
 * a detach is owed. EngineMethodCall wraps that sequence and undoes it at scope end.
 * useEngineMethodCacheFor ties the map to one host class, and clearHostException is the step to
 * run after an up-call.
 */
#include "JavaMethodCache.h"

#include "JavaGlobals.h"
#include "JavaHostReferences.h"
#include "JniException.h"
#include "JniThread.h"
#include "Log.h"
#include "SonvekApiGlobals.h"

#include <cassert>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace
{
    using SonvekApi::TAG;

    // Guards the cache and the class it was filled for; held for the map and, on a miss, across the
    // VM's lookup only.
    std::mutex g_engineMethodCacheLock;
    // The key is the pair of name and signature, so overloads of one name have separate entries.
    std::map<std::pair<std::string, std::string>, jmethodID> g_engineMethodCache;
    // A weak reference: the cache must not keep a host class (and its class loader) alive.
    jweak g_engineMethodCacheClass = nullptr;

    // Guards g_methodsThatThrew.
    std::mutex g_hostExceptionsLock;
    std::set<std::string> g_methodsThatThrew;

    // Under g_engineMethodCacheLock.
    void emptyLocked(JNIEnv* env)
    {
        g_engineMethodCache.clear();
        // Deleting the weak reference takes an environment; the ids are dropped even when there is
        // none.
        if (g_engineMethodCacheClass != nullptr && env != nullptr)
        {
            env->DeleteWeakGlobalRef(g_engineMethodCacheClass);
        }
        g_engineMethodCacheClass = nullptr;
    }
}

namespace
{
    // The lookup both entry points share: the environment, the method id (cached or asked of the
    // engine object's class) and the engine object as a new local reference, null when none is held.
    GetJavaMethodResult_t lookUp(JNIEnv** ppReturnedEnv, jmethodID* ppReturnedMethodId, jobject* pReturnedObject,
                                 const char* pszMethodName, const char* pszJavaSignature)
    {
        *pReturnedObject = nullptr;
        JNIEnv* env = nullptr;
        const Jni::EnterResult_t how = Jni::enterThread(g_vm, &env);
        if (how == Jni::erAttachFailed)
        {
            LOG_E(TAG, "g_vm->AttachCurrentThread failed");
            return failure;
        }
        if (how == Jni::erNoEnvironment)
        {
            LOG_E(TAG, "g_vm->GetEnv failed");
            return failure;
        }
        *ppReturnedEnv = env;
        // Only a thread attached here may be detached later: one that was attached already can
        // have Java frames beneath it that still need its environment.
        const GetJavaMethodResult_t found = (how == Jni::erAttachedHere) ? okWithDetach : okNoDetach;

        // May be null. A cached id is then still found, while a miss fails because there is no
        // class to ask.
        jobject obj = JavaHostReferences::newLocalEngineObject(env);
        jmethodID id = nullptr;
        {
            std::lock_guard<std::mutex> g(g_engineMethodCacheLock);
            const auto key = std::make_pair(std::string(pszMethodName), std::string(pszJavaSignature));
            auto it = g_engineMethodCache.find(key);
            if (it != g_engineMethodCache.end())
            {
                id = it->second;
            }
            else
            {
                jclass cls = (obj != nullptr) ? env->GetObjectClass(obj) : nullptr;
                if (cls != nullptr)
                {
                    id = env->GetMethodID(cls, pszMethodName, pszJavaSignature);
                    // A missing method leaves NoSuchMethodError pending; nothing may run with it.
                    Jni::clearPendingException(env);
                    env->DeleteLocalRef(cls);
                }
                if (id != nullptr)
                {
                    g_engineMethodCache[key] = id;
                }
            }
        }

        if (id == nullptr)
        {
            LOG_E(TAG, "g_vm->GetMethodID failed");
            // The caller of a failed lookup has nothing to undo, so it is undone here, the
            // reference before the thread is left because deleting it needs env.
            if (obj != nullptr)
            {
                env->DeleteLocalRef(obj);
            }
            Jni::leaveThread(g_vm, how);
            return failure;
        }
        *ppReturnedMethodId = id;
        *pReturnedObject = obj;
        return found;
    }
}

GetJavaMethodResult_t getEngineJavaMethod(JNIEnv** ppReturnedEnv, jmethodID* ppReturnedMethodId,
                                          const char* pszMethodName, const char* pszJavaSignature)
{
    jobject host = nullptr;
    const GetJavaMethodResult_t r =
        lookUp(ppReturnedEnv, ppReturnedMethodId, &host, pszMethodName, pszJavaSignature);
    // lookUp sets host only on success, so a non-null host also means that *ppReturnedEnv is set.
    if (host != nullptr)
    {
        (*ppReturnedEnv)->DeleteLocalRef(host);
    }
    return r;
}

GetJavaMethodResult_t getEngineJavaMethodAndObject(JNIEnv** ppReturnedEnv, jmethodID* ppReturnedMethodId,
                                                   jobject* pReturnedObject, const char* pszMethodName,
                                                   const char* pszJavaSignature)
{
    const GetJavaMethodResult_t r =
        lookUp(ppReturnedEnv, ppReturnedMethodId, pReturnedObject, pszMethodName, pszJavaSignature);
    if (r != failure && *pReturnedObject == nullptr)
    {
        // A cached id without an engine object to call it on.
        if (r == okWithDetach)
        {
            g_vm->DetachCurrentThread();
        }
        return failure;
    }
    return r;
}

bool EngineMethodCall::lookUp(const char* name, const char* signature)
{
    // A second lookup would overwrite the reference and the detach duty the first one left here.
    assert(_found == failure && _host == nullptr);
    _found = getEngineJavaMethodAndObject(&_env, &_method, &_host, name, signature);
    return found();
}

EngineMethodCall::~EngineMethodCall()
{
    // The reference goes first, since _env is no longer valid once the thread is detached. An
    // empty holder skips both steps.
    if (_host != nullptr)
    {
        _env->DeleteLocalRef(_host);
    }
    if (_found == okWithDetach)
    {
        g_vm->DetachCurrentThread();
    }
}

void clearEngineMethodCache()
{
    JniThread t(g_vm);
    {
        std::lock_guard<std::mutex> g(g_engineMethodCacheLock);
        emptyLocked(t.env());
    }
    std::lock_guard<std::mutex> g(g_hostExceptionsLock);
    g_methodsThatThrew.clear();
}

void useEngineMethodCacheFor(JNIEnv* env, jobject engineObject)
{
    jclass cls = env->GetObjectClass(engineObject);
    std::lock_guard<std::mutex> g(g_engineMethodCacheLock);
    // IsSameObject treats a weak reference to a collected class as null, so ids of a class
    // unloaded meanwhile are dropped too. A subclass of the recorded class also counts as a
    // different class.
    if (g_engineMethodCacheClass == nullptr || !env->IsSameObject(cls, g_engineMethodCacheClass))
    {
        emptyLocked(env);
        g_engineMethodCacheClass = env->NewWeakGlobalRef(cls);
    }
    env->DeleteLocalRef(cls);
}

void clearHostException(JNIEnv* env, const char* pszMethodName)
{
    if (!env->ExceptionCheck())
    {
        return;
    }
    bool first;
    {
        std::lock_guard<std::mutex> g(g_hostExceptionsLock);
        // insert reports true only for a name not yet in the set: of three throws by one method
        // the first is logged and the other two are cleared silently, until clearEngineMethodCache
        // empties the set. Overloads share one entry.
        first = g_methodsThatThrew.insert(pszMethodName).second;
    }
    if (!first)
    {
        Jni::clearPendingException(env);
        return;
    }
    std::string what;
    Jni::clearPendingException(env, &what);
    LOG_W(TAG, "the host's %s threw %s (cleared; later exceptions of %s are cleared without a line)", pszMethodName,
          what.c_str(), pszMethodName);
}
