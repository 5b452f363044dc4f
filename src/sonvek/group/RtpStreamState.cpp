/*
 * Picks the random starting numbers of an outgoing RTP stream and steps them from packet to
 * packet.
 */
#include "RtpStreamState.h"

#include "Crypto.h"

#include <algorithm>

void RtpStreamState_t::reset(const ConfigurationObjects::RtpProfile& profile)
{
    _rtpSsrc = Crypto::random32();
    // Summed in 64 bits, so it wraps only at the cast to 32.
    _rtpTs = static_cast<uint32_t>(static_cast<uint64_t>(Crypto::random32()) +
                                   static_cast<uint64_t>(profile.latePacketTimestampRangeMs) * 8 + 1);
    _rtpSeq = static_cast<uint16_t>(Crypto::random16() + profile.latePacketSequenceRange + 1);
    _rtpMarker = true;
    _resetOnNextTx = false;
}

void RtpStreamState_t::advance(size_t samplesEncoded, uint16_t tsMultiplier, int engineRate, int engineChannels)
{
    _rtpMarker = false;
    _rtpSeq++;
    size_t n = samplesEncoded;
    if (tsMultiplier != 8)
    {
        const int channels = std::max(1, engineChannels);
        // At least 1, since a rate below 8000 would otherwise divide by zero.
        const int perEightK = std::max(1, engineRate / 8000);
        // 640 stereo samples at 16000 Hz become 160, so a multiplier of 48 adds 960.
        n = n / static_cast<size_t>(channels) / static_cast<size_t>(perEightK);
    }
    _rtpTs += static_cast<uint32_t>(tsMultiplier * (n / 8));
}
