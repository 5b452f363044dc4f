// Load and unload of the bridge service library: the C API's one-time set-up when the library is
// mapped, and its orderly teardown (a running engine is stopped first) when it is unmapped. Test
// programs link the API's static library without this file and so run no load-time code.

#include "Platform.h"
#include "SonvekApiLifecycle.h"

namespace
{
    __attribute__((constructor)) void OnLoad()
    {
        if (!SonvekApi::libraryInit())
        {
            PlatformAbort();
        }
    }

    __attribute__((destructor)) void OnUnload()
    {
        SonvekApi::libraryUnload();
    }
}
