#include "ApiRiffCalls.h"
#include "SonvekInterface.h"

// Signed recordings: the bodies are the API layer's, shared with the Java binding.
extern "C" {

SONVEK_API int sonvekVerifyRiff(const char* str1)
{
    return SonvekApi::verifyRiff(str1);
}

SONVEK_API const char* sonvekGetRiffDescriptor(const char* fn)
{
    return SonvekApi::getRiffDescriptor(fn);
}

}
