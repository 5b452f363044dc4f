#include "ApiCallGuard.h"
#include "ApiRiffCalls.h"
#include "SonvekInterface.h"

// Signed recordings: the bodies are the API layer's, shared with the Java binding.
extern "C" {

SONVEK_API int sonvekVerifyRiff(const char* str1)
{
    try
    {
        return SonvekApi::verifyRiff(str1);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekVerifyRiff");
    }
}

SONVEK_API const char* sonvekGetRiffDescriptor(const char* fn)
{
    return SonvekApi::getRiffDescriptor(fn);
}

}
