/*
 * Decides from a received header and the group's lists whether a talker is ignored and which
 * payload type its packets are handled as, keeping no state between calls.
 */
#include "RtpInboundRules.h"

#include "UtilsText.h"

#include <cstring>

namespace
{
    // The alias text: up to the first zero byte, without the blanks that pad it.
    size_t aliasTextLength(const uint8_t* alias)
    {
        const void* zero = memchr(alias, 0, SONVEK_MAX_ALIAS_SIZE);
        size_t n = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - alias) : SONVEK_MAX_ALIAS_SIZE;
        // "Bob" padded with blanks and "Bob" followed by a zero and a specializer both give 3; an
        // alias of blanks alone gives 0.
        while (n > 0 && alias[n - 1] == ' ')
        {
            n--;
        }
        return n;
    }

    bool sameAliasText(const uint8_t* a, const uint8_t* b)
    {
        size_t na = aliasTextLength(a);
        return na == aliasTextLength(b) && memcmp(a, b, na) == 0;
    }
}

namespace RtpUtils
{
    bool shouldIgnoreBasedOnHeaderExtension(const std::vector<ConfigurationObjects::Source>& ignoreSources,
                                            const _ExtendedParsedSonvekRtpHeaderExtension_t* hdr)
    {
        if (hdr == nullptr)
        {
            return false;
        }

        for (const ConfigurationObjects::Source& s : ignoreSources)
        {
            _SonvekNodeId_t nodeId;
            memcpy(nodeId.id, s._internal_binary_nodeId, sizeof(nodeId.id));
            if (!Utils::isNullNodeId(&nodeId))
            {
                if (Utils::compareNodeId(&nodeId, &hdr->fixed.nodeId) == 0)
                {
                    return true;
                }
                // An entry with a node id is settled by it alone, even if its alias would match.
                continue;
            }

            // Without the first test, an entry with neither node id nor alias would have text
            // length 0 and match every talker with a blank alias.
            if (s._internal_binary_alias[0] != 0 && sameAliasText(s._internal_binary_alias, hdr->fixed.alias.id))
            {
                return true;
            }
        }
        return false;
    }

    uint16_t translatedRtpPayloadTypeForInbound(
        const std::vector<ConfigurationObjects::RtpPayloadTypeTranslation>& translations, uint16_t pt)
    {
        // The list order decides between duplicates, and the result is not translated again: with
        // 100 to 96 and 96 to 97, 100 gives 96.
        for (const ConfigurationObjects::RtpPayloadTypeTranslation& t : translations)
        {
            if (t.external == pt)
            {
                return t.sonvek;
            }
        }
        return pt;
    }
}
