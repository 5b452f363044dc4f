#pragma once

#include "PlatformHostHooks.h"

// The application network device hooks a Java host answers, put into (and taken out of) the
// platform layer's hook table.
namespace JavaDevices
{
    void installHooks(PlatformHostHooks_t& h);
    void uninstallHooks(PlatformHostHooks_t& h);
}
