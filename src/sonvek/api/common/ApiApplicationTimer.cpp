#include "ApiApplicationTimer.h"

#include "ApiEngineLife.h"
#include "ApplicationHighResTimerNotification.h"
#include "Engine.h"
#include "GlobalVars.h"
#include "Log.h"
#include "RefPtr.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"
#include "TaskExecutor.h"

#include <mutex>

namespace
{
    using SonvekApi::TAG;
    constexpr uint64_t NANOS_PER_MILLI = 1000000ULL;

    // Guards GlobalVars::appHighResTimerNotification: the host's thread sets and clears it while the
    // engine's thread reads it for every tick.
    std::mutex g_appTimerLock;

    ApplicationHighResTimerNotification*& appTimerRecord()
    {
        return g_globalVars->appHighResTimerNotification;
    }

    // Every tick goes to the callback of the registration that is current when it is delivered, so
    // none reaches the host after it has unregistered.
    void onHighResolutionTimerTick(int tickType, uint64_t /*durationNanos*/, uint64_t ticksSoFar)
    {
        PFN_SONVEK_HIGH_RES_TIMER_TICK fn = nullptr;
        {
            std::lock_guard<std::mutex> g(g_appTimerLock);
            if (g_globalVars != nullptr && appTimerRecord() != nullptr)
            {
                fn = reinterpret_cast<PFN_SONVEK_HIGH_RES_TIMER_TICK>(appTimerRecord()->getNorthboundFn());
            }
        }
        if (fn != nullptr)
        {
            SonvekApi::HostCallbackMark mark;
            fn(static_cast<uint32_t>(tickType), ticksSoFar);
        }
    }

    // The engine work of the two timer calls, in call order on "apiCallQ". The task's holder keeps
    // the registration alive even when the queue drops the task unrun.
    void queueTimerTask(const char* name, RefPtr<ApplicationHighResTimerNotification> n, bool add)
    {
        // Held while the task is handed over: a shutdown under way deletes the queue.
        SonvekApi::ApiHold hold;
        TaskExecutor* q = hold.callQueue();
        if (q == nullptr)
        {
            return;
        }
        q->submit(
            name,
            [n, add]() {
                Engine* e = g_pEngine.load();
                if (e == nullptr)
                {
                    return;
                }
                if (add)
                {
                    e->registerForCoreTimer(n.get(), n->getDurationNanos());
                }
                else
                {
                    e->unregisterFromHigResTimer(n.get(), n->getDurationNanos());
                }
            },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX);
    }
}

namespace SonvekApi
{
    void reattachApplicationTimer(Engine* e)
    {
        if (e == nullptr || g_globalVars == nullptr)
        {
            return;
        }
        RefPtr<ApplicationHighResTimerNotification> n;
        {
            std::lock_guard<std::mutex> g(g_appTimerLock);
            n = RefPtr<ApplicationHighResTimerNotification>(appTimerRecord());
        }
        if (n.get() != nullptr)
        {
            e->registerForCoreTimer(n.get(), n->getDurationNanos());
        }
    }
}

extern "C" {

SONVEK_API int sonvekUnregisterFromHighResolutionTimerNative(void)
{
    try
    {
        if (!SonvekApi::initializationCheck("sonvekUnregisterFromHighResolutionTimerNative"))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        if (!SonvekApi::startedCheck("sonvekUnregisterFromHighResolutionTimerNative"))
        {
            return SONVEK_RESULT_NOT_STARTED;
        }
        LOG_D(TAG, "sonvekUnregisterFromHighResolutionTimerNative()");

        RefPtr<ApplicationHighResTimerNotification> n;
        {
            std::lock_guard<std::mutex> g(g_appTimerLock);
            if (appTimerRecord() == nullptr)
            {
                return SONVEK_RESULT_OK;
            }
            // The record's own reference passes to the task.
            n = RefPtr<ApplicationHighResTimerNotification>::adopt(appTimerRecord());
            appTimerRecord() = nullptr;
        }
        queueTimerTask("sonvekUnregisterFromHighResolutionTimerNative", std::move(n), false);
        return SONVEK_RESULT_OK;
    }
    catch (...)
    {
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
}

SONVEK_API int sonvekRegisterForHighResolutionTimerNative(uint32_t durationMs,
                                                          PFN_SONVEK_HIGH_RES_TIMER_TICK pfnDirectCallback)
{
    try
    {
        if (!SonvekApi::initializationCheck("sonvekRegisterForHighResolutionTimerNative"))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        if (!SonvekApi::startedCheck("sonvekRegisterForHighResolutionTimerNative"))
        {
            return SONVEK_RESULT_NOT_STARTED;
        }
        LOG_D(TAG, "sonvekRegisterForHighResolutionTimerNative(%u)", durationMs);

        if (durationMs == 0 || pfnDirectCallback == nullptr)
        {
            return sonvekUnregisterFromHighResolutionTimerNative();
        }

        RefPtr<ApplicationHighResTimerNotification> n;
        {
            std::lock_guard<std::mutex> g(g_appTimerLock);
            if (appTimerRecord() != nullptr)
            {
                return SONVEK_RESULT_HIGH_RES_TIMER_ALREADY_EXISTS;
            }
            n = RefPtr<ApplicationHighResTimerNotification>(new ApplicationHighResTimerNotification());
            n->setAppNotificationCallback(onHighResolutionTimerTick);
            n->setDurationNanos(static_cast<uint64_t>(durationMs) * NANOS_PER_MILLI);
            n->setNorthboundFn(reinterpret_cast<uintptr_t>(pfnDirectCallback));
            // The record holds a reference of its own, released by the unregistration or GlobalVars.
            appTimerRecord() = RefPtr<ApplicationHighResTimerNotification>(n).detach();
        }
        queueTimerTask("sonvekRegisterForHighResolutionTimerNative", std::move(n), true);
        return SONVEK_RESULT_OK;
    }
    catch (...)
    {
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
}

}
