#include "GlobalVars.h"

#include "ApplicationHighResTimerNotification.h"
#include "CertStore.h"

GlobalVars* g_globalVars = nullptr;

GlobalVars::GlobalVars()
{
    certStore = new CertStore();
}

GlobalVars::~GlobalVars()
{
    delete certStore;
    certStore = nullptr;

    // The engine may still hold its own reference; deleting here would pull the object from under it.
    if (appHighResTimerNotification != nullptr)
    {
        appHighResTimerNotification->__release_a_reference();
        appHighResTimerNotification = nullptr;
    }
}
