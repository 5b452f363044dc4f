#pragma once

// Two rules a group applies to every received talker, kept beside the header format they read. The
// group passes its own configuration lists; both run on the engine queue.

#include "ConfigurationObjectsGroup.h"
#include "RtpUtils.h"

#include <cstdint>
#include <vector>

namespace RtpUtils
{
    // True when the talker named by the header is on the ignore list: by node id when the entry has
    // one (its alias is then not looked at), else by alias text. Aliases are compared as text, since
    // the list holds them blank padded and the wire zero padded (with a specializer after the text).
    bool shouldIgnoreBasedOnHeaderExtension(const std::vector<ConfigurationObjects::Source>& ignoreSources,
                                            const _ExtendedParsedSonvekRtpHeaderExtension_t* hdr);

    // The payload type a received packet is handled as: the first translation of pt, else pt.
    uint16_t translatedRtpPayloadTypeForInbound(
        const std::vector<ConfigurationObjects::RtpPayloadTypeTranslation>& translations, uint16_t pt);
}
