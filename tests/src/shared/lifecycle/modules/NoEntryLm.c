#include "SonvekLm.h"

// A library that exports something, but not the module entry.
SONVEK_LM_EXPORT uintptr_t SonvekLM_Other(EngineVT_t* engineVt, void* buffer, size_t size)
{
    (void)engineVt;
    (void)buffer;
    (void)size;
    return 0;
}
