// Stand-ins for the receive steps of blobs, application-handled RTP, presence announcements and the
// forwarding to bridged groups ("Payloads and presence", "Bridging and remaining calls"). Until
// they exist no packet is taken as a blob or handled RTP, nothing is forwarded, presence
// announcements are not read, and bridging sees neither header extensions nor polled audio.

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

void Group::onRtpHeaderExtensionReceived(InboundRtpProcessor*, const uint8_t*, size_t)
{
}

void Group::onAudioPolled(InboundRtpProcessor*, const int16_t*, size_t)
{
}
