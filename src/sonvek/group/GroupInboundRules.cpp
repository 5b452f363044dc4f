// The two rules a group applies to every received talker, over its own configuration lists.

#include "Group.h"

#include "RtpInboundRules.h"

bool Group::shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t* hdr)
{
    return hdr != nullptr && RtpUtils::shouldIgnoreBasedOnHeaderExtension(_configuration.ignoreSources, hdr);
}

uint16_t Group::translatedRtpPayloadTypeForInbound(uint16_t pt)
{
    return RtpUtils::translatedRtpPayloadTypeForInbound(_configuration.inboundRtpPayloadTypeTranslations, pt);
}
