#include "GlobalVars.h"

#include "ApplicationHighResTimerNotification.h"
#include "CertStore.h"
#include "RefPtr.h"

GlobalVars* g_globalVars = nullptr;

GlobalVars::GlobalVars()
{
    certStore = new CertStore();
}

GlobalVars::~GlobalVars()
{
    delete certStore;
    certStore = nullptr;

    // The record's reference is released, not deleted: the engine may still hold its own.
    RefPtr<ApplicationHighResTimerNotification> record =
        RefPtr<ApplicationHighResTimerNotification>::adopt(appHighResTimerNotification);
    appHighResTimerNotification = nullptr;
}
