// Stand-ins for what the inbound processors ask of their group before the receive path and
// bridging exist: no per-talker traits (the group's own
// output settings apply), nobody to tell about polled audio, header extensions or a drained talker.

#include "Group.h"

bool Group::getSpecificAudioTraits(InboundRtpProcessor*, bool*, int*, int*, int*)
{
    return false;
}

void Group::onRtpHeaderExtensionReceived(InboundRtpProcessor*, const uint8_t*, size_t)
{
}

void Group::onAudioPolled(InboundRtpProcessor*, const int16_t*, size_t)
{
}

void Group::notifyInboundRtpProcessorDrained(uint32_t)
{
}
