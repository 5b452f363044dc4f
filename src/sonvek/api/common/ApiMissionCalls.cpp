/*
 * Generates a mission by running the engine's generator on the API call queue while the calling
 * thread waits for the answer. Both public functions go through one internal function, which
 * checks the library's state, copies the arguments into a task and collects the result. The answer
 * is a pointer into a return string that is cleared and refilled by each call, so a caller must
 * copy the text before calling again on the same thread. A call that cannot be carried out answers
 * empty text, not null.
 */
#include "ApiMissionCalls.h"
#include "ApiEngineLife.h"
#include "ApiResultString.h"
#include "Engine.h"
#include "Log.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"
#include "TaskExecutor.h"

#include <memory>
#include <string>

namespace
{
    using SonvekApi::TAG;

    // Building a std::string from a null pointer is undefined, so a null argument is turned into
    // empty text before it is captured.
    std::string owned(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }

    // Does the work for both public functions. It may throw, for example when copying an argument
    // runs out of memory, so its callers wrap it in a try block.
    const char* internal_GenerateMissionUsingCertStore(const char* keyPhrase, int audioGroupCount,
                                                       const char* kestrixHost, const char* missionName,
                                                       const char* certStoreFn,
                                                       const char* certStorePasswordHexByteString,
                                                       const char* certStoreElement)
    {
        LOG_D(TAG, "internal_GenerateMissionUsingCertStore()");
        _thread_local_stringReturnValue.clear();

        // Held while the caller waits: a shutdown under way deletes the queue.
        SonvekApi::ApiHold hold;
        // The pointer is usable only while hold is alive, so hold has to stay in scope until
        // submitAndWait has returned.
        TaskExecutor* q = hold.callQueue();
        // Without a library set-up or a call queue there is nothing to wait on, and the string
        // cleared above is returned.
        if (!g_libraryInitCalled.load() || q == nullptr)
        {
            return _thread_local_stringReturnValue.c_str();
        }
        // The call queue alone is not enough: the notification queue must exist too before the
        // request is accepted.
        if (g_notificationTaskExecutor.load() == nullptr)
        {
            LOG_W(TAG, "not initialized");
            return _thread_local_stringReturnValue.c_str();
        }

        // The task runs on the queue's thread and writes here, not into the return string, which
        // only the waiting thread touches.
        std::unique_ptr<std::string> buff(new std::string());
        std::string* target = buff.get();
        // The queue owns the task and its copies; the caller waits, so buff outlives it.
        q->submitAndWait(
            "internal_GenerateMissionUsingCertStore",
            [target, captured_keyPhrase = owned(keyPhrase), audioGroupCount, captured_kestrixHost = owned(kestrixHost),
             captured_missionName = owned(missionName), captured_certStoreFn = owned(certStoreFn),
             captured_certStorePasswordHexByteString = owned(certStorePasswordHexByteString),
             captured_certStoreElement = owned(certStoreElement)]() {
                // The queues outlive the engine a little at shutdown: with none the answer stays empty.
                Engine* e = g_pEngine.load();
                // Tested inside the task, since the engine may go away between the checks above
                // and the moment the task runs.
                if (e == nullptr)
                {
                    return;
                }
                *target = e->generateMission(captured_keyPhrase.c_str(), audioGroupCount,
                                             captured_kestrixHost.c_str(), captured_missionName.c_str(),
                                             captured_certStoreFn.c_str(),
                                             captured_certStorePasswordHexByteString.c_str(),
                                             captured_certStoreElement.c_str());
            },
            0, 0, -1);

        // Reached only after the task has finished, so the read needs no lock. The copy is needed
        // because buff is freed on return, while the returned pointer must stay valid for the
        // caller.
        _thread_local_stringReturnValue = *buff;
        return _thread_local_stringReturnValue.c_str();
    }
}

namespace SonvekApi
{
    const char* generateMission(const char* keyPhrase, int audioGroupCount, const char* kestrixHost,
                                const char* missionName)
    {
        // No exception may leave these functions, since a host calling through C or Java could not
        // handle a C++ one.
        try
        {
            LOG_D(TAG, "sonvekGenerateMission()");
            _thread_local_stringReturnValue.clear();
            return internal_GenerateMissionUsingCertStore(keyPhrase, audioGroupCount, kestrixHost, missionName, "", "",
                                                          "");
        }
        catch (...)
        {
            _thread_local_stringReturnValue.clear();
            return _thread_local_stringReturnValue.c_str();
        }
    }

    const char* generateMissionUsingCertStore(const char* keyPhrase, int audioGroupCount,
                                              const char* kestrixHost, const char* missionName,
                                              const char* certStoreFn,
                                              const char* certStorePasswordHexByteString,
                                              const char* certStoreElement)
    {
        try
        {
            LOG_D(TAG, "sonvekGenerateMissionUsingCertStore()");
            return internal_GenerateMissionUsingCertStore(keyPhrase, audioGroupCount, kestrixHost, missionName,
                                                          certStoreFn, certStorePasswordHexByteString, certStoreElement);
        }
        catch (...)
        {
            // Drops whatever the failed call may have left in the string, so the caller sees empty
            // text and not a stale or partial mission.
            _thread_local_stringReturnValue.clear();
            return _thread_local_stringReturnValue.c_str();
        }
    }
}
