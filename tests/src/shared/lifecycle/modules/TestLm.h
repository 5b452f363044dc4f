#pragma once

#include "SonvekLm.h"

// The table of the loader tests' module: the base operations, then what the module saw when it
// was loaded and two operations that log through the engine's logger.
typedef struct _TestLmVT_t
{
    LmVTBase_t base;
    uint32_t seenEngineVtSize;
    size_t seenBufferSize;
    void (*logAt)(int level, const char* text);
    void (*logRepeated)(char c, size_t count);
} TestLmVT_t;
