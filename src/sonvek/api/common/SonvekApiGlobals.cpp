/*
 * Holds the API layer's process state, answers whether a call may go ahead, and moves engine work
 * onto the call queue. stateCheck gives a caller its go-ahead or an error code. queueEngineCall
 * itself tests just for the queue, and wraps the caller's function in a task that looks up the
 * engine when it runs.
 */
#include "SonvekApiGlobals.h"

#include "ApiEngineLife.h"
#include "Engine.h"
#include "GlobalVars.h"
#include "Log.h"
#include "SonvekInterface.h"
#include "TaskExecutor.h"

std::atomic<bool> g_libraryInitCalled{false};
std::atomic<bool> g_unloading{false};
std::atomic<TaskExecutor*> g_apiCallTaskExecutor{nullptr};
std::atomic<TaskExecutor*> g_notificationTaskExecutor{nullptr};
std::atomic<Engine*> g_pEngine{nullptr};
std::atomic<bool> g_moduleAllowsNotifications{false};
std::atomic<bool> g_appAllowsNotifications{false};

namespace SonvekApi
{
    bool isInitialized()
    {
        // Three separate loads, not one snapshot: a shutdown may change them right after, so
        // queueEngineCall takes a hold rather than rely on this answer.
        return g_libraryInitCalled.load() && g_apiCallTaskExecutor.load() != nullptr &&
               g_notificationTaskExecutor.load() != nullptr;
    }

    bool initializationCheck(const char* callName)
    {
        if (isInitialized())
        {
            return true;
        }
        if (!g_unloading.load())
        {
            LOG_W(TAG, "not initialized in %s", callName);
        }
        return false;
    }

    bool startedCheck(const char* callName)
    {
        // The null test comes first, since runState lives in the object g_globalVars points to.
        if (g_globalVars != nullptr && g_globalVars->runState.load() == rsStarted)
        {
            return true;
        }
        if (!g_unloading.load())
        {
            LOG_W(TAG, "not started in %s", callName);
        }
        return false;
    }

    int stateCheck(const char* callName, bool needsStarted)
    {
        if (!initializationCheck(callName))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        if (needsStarted && !startedCheck(callName))
        {
            return SONVEK_RESULT_NOT_STARTED;
        }
        return SONVEK_RESULT_OK;
    }

    int queueEngineCall(const char* name, std::function<void(Engine*)> op)
    {
        return queueEngineCall(name, std::move(op), TaskExecutor::QF_NORMAL_PRIORITY);
    }

    int queueEngineCall(const char* name, std::function<void(Engine*)> op, int flags)
    {
        // Held while the call hands its task over: a shutdown under way deletes the queue.
        ApiHold hold;
        TaskExecutor* q = hold.callQueue();
        if (q == nullptr)
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        // SONVEK_RESULT_OK means queued, not done: if the engine is gone when the task runs, the
        // request is dropped although the caller was told OK. The name is captured as a bare
        // pointer, so its text must outlive the task, as a literal does.
        bool queued = q->submit(
            name,
            [name, op = std::move(op)]() {
                Engine* e = g_pEngine.load();
                if (e == nullptr)
                {
                    LOG_D(TAG, "no engine for %s: request dropped", name);
                    return;
                }
                op(e);
            },
            flags, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX);
        return queued ? SONVEK_RESULT_OK : SONVEK_RESULT_GENERAL_FAILURE;
    }
}
