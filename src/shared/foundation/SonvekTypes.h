#pragma once

#include <cstdint>

// A node (engine instance) id: the 16 bytes of its GUID text in text order, the same in memory and
// on the wire.
struct _SonvekNodeId_t
{
    uint8_t id[16];
};

// A talker alias: up to 16 bytes of text, not necessarily terminated.
struct _SonvekAlias_t
{
    uint8_t id[16];
};
