#pragma once

#include "SonvekLm.h"

/* The test codec module's table: the codec table followed by a call log the tests read. */
typedef struct _TestCodecLmVT_t
{
    LmVTCodec_t codec;
    /* Every call the module received since the last clear, as "name(args) " items. */
    const char* (*callLog)(void);
    void (*clearCallLog)(void);
} TestCodecLmVT_t;
