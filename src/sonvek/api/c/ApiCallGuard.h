#pragma once

#include "Log.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"

#include <exception>

namespace SonvekApi
{
    // Called only from the catch handler of an exported call: nothing may cross into the host, whose
    // process an escaping exception would end. One error line names the call and what was thrown.
    inline int failedCall(const char* callName) noexcept
    {
        const char* what = "unknown exception";
        try
        {
            throw;
        }
        catch (const std::exception& e)
        {
            // The object lives on: the caller's handler still holds it.
            what = e.what();
        }
        catch (...)
        {
        }
        try
        {
            LOG_E(SonvekApi::TAG, "%s failed: %s", callName, what);
        }
        catch (...)
        {
        }
        return SONVEK_RESULT_GENERAL_FAILURE;
    }
}
