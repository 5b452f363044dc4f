/*
 * Sets the shared API layer up once for a binding, takes it down again, and receives the engine's
 * up-calls in between. The set-up keeps a copy of the binding, which the stop notification and the
 * binding() getter then read. The teardown leaves that copy in place, and a later set-up
 * overwrites it.
 */
#include "ApiLibrary.h"

#include "ApiArgumentLogging.h"
#include "ApiEngineLife.h"
#include "ApiLogging.h"
#include "ApiRunState.h"
#include "Engine.h"
#include "EngineHostHooks.h"
#include "G711.h"
#include "IEngineNotifications.h"
#include "LibraryLifecycle.h"
#include "Log.h"
#include "SonvekApiGlobals.h"

namespace
{
    // Written by libraryInit before anything can raise an event, and only read afterwards.
    SonvekApi::Binding_t g_binding;

    void apiNotifyDatabaseNeedsCleaning()
    {
        // Loaded once, so the null test and the call use the same pointer even if the global
        // changes in between.
        Engine* e = g_pEngine.load();
        if (e != nullptr)
        {
            e->setDatabaseNeedsCleaning();
        }
    }
}

namespace SonvekApi
{
    bool libraryInit(const Binding_t& binding)
    {
        if (g_libraryInitCalled.load())
        {
            return true;
        }
        // Comes before any of this layer's state is written, so a failure leaves the init mark
        // unset and the next call runs the full set-up.
        if (!LibraryLifecycle::initialize(binding.lifecycle))
        {
            return false;
        }
        // Must be stored before the hooks below are installed, because engineHasStopped reads it.
        g_binding = binding;
        g_unloading.store(false);
        reopenLifeCalls();
        g_libraryInitCalled.store(true);

        g_moduleAllowsNotifications.store(true);
        g_appAllowsNotifications.store(true);

        g711_tableinit();

        EngineHostHooks_t hooks;
        hooks.notifyInterfaceThatEngineHasStopped = engineHasStopped;
        hooks.logArguments = apiLogArguments;
        hooks.notifyDatabaseNeedsCleaning = apiNotifyDatabaseNeedsCleaning;
        EngineSetHostHooks(hooks);

        if (g_binding.install != nullptr)
        {
            g_binding.install();
        }
        return true;
    }

    void libraryTeardown()
    {
        if (!g_libraryInitCalled.load())
        {
            return;
        }
        // A program that only printed its usage or its version says nothing more at its exit.
        LOG_D(TAG, "library teardown");
        // Both switches close before the binding's uninstall step and the shared teardown take
        // anything apart.
        g_moduleAllowsNotifications.store(false);
        g_appAllowsNotifications.store(false);
        g_unloading.store(true);
        g_libraryInitCalled.store(false);

        if (g_binding.uninstall != nullptr)
        {
            g_binding.uninstall();
        }
        // A default set of hooks replaces the three installed by libraryInit, so the engine layer
        // no longer holds pointers to these functions.
        EngineSetHostHooks(EngineHostHooks_t());
        LibraryLifecycle::deinitialize();
        discardHeldBackLogLines();
    }

    const Binding_t& binding()
    {
        return g_binding;
    }

    void engineHasStopped()
    {
        // A binding may leave its engine subscriber null; the run state below still changes.
        if (g_binding.engineEvents != nullptr)
        {
            g_binding.engineEvents->onEngineStopped(nullptr);
        }
        changeRunStateUnlessStopped(rsStopped);
    }
}
