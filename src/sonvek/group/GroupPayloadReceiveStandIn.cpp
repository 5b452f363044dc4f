// Stand-ins for the receive steps of blobs, application-handled RTP and presence announcements
// ("Payloads and presence"). Until they exist no packet is taken as a blob or handled RTP, nothing
// is forwarded and presence announcements are not read.

#include "Group.h"

bool Group::processAsBlob(uintptr_t, const uint8_t*, size_t, const void*)
{
    return false;
}

bool Group::processAsHandledRtp(uintptr_t, const uint8_t*, size_t, const void*)
{
    return false;
}

bool Group::forwardRawBuffer(const uint8_t*, size_t)
{
    return false;
}

void Group::processPresenceDescriptor(const uint8_t*, size_t)
{
}
