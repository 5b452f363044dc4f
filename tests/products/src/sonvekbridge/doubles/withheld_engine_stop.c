/* A test double for the bridge program: the engine's stopped event never reaches the service, so its
   stop waits until the stop monitor ends the process. Linked with --wrap=sonvekRegisterEventCallbacks. */
#include "SonvekInterface.h"

int __real_sonvekRegisterEventCallbacks(const SonvekEvents_t* pEvents);

int __wrap_sonvekRegisterEventCallbacks(const SonvekEvents_t* pEvents)
{
    SonvekEvents_t withheld = *pEvents;
    withheld.PFN_SONVEK_ENGINE_STOPPED = 0;
    return __real_sonvekRegisterEventCallbacks(&withheld);
}
