#pragma once
// The least engine a group needs to run its receive steps without sockets, queues or devices. The
// payload and node events touch every byte they are handed, so that a read past the packet shows.

#include "NullGroupEngine.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

class GroupFuzzEngine : public NullGroupEngine
{
public:
    void onGroupBlobReceived(const char*, const char* info, const uint8_t* b, size_t n, const char*) override
    {
        touch(info, b, n);
    }
    void onGroupRtpReceived(const char*, const char* hdr, const uint8_t* b, size_t n, const char*) override
    {
        touch(hdr, b, n);
    }
    void onGroupNodeDiscovered(const char*, const char* j, const char*) override { touch(j, nullptr, 0); }
    void onGroupNodeRediscovered(const char*, const char* j, const char*) override { touch(j, nullptr, 0); }
    void onGroupNodeUndiscovered(const char*, const char* j, const char*) override { touch(j, nullptr, 0); }

    uint64_t sum = 0;

private:
    void touch(const char* text, const uint8_t* b, size_t n)
    {
        sum += strlen(text);
        for (size_t i = 0; i < n; i++)
            sum += b[i];
    }
};
