#pragma once

#include "ConfigurationObjects.h"
#include "RtpUtils.h"
#include "SonvekTypes.h"

#include <cstddef>
#include <cstdint>

// One outgoing RTP stream of a group: its own transmissions, a bridged talker's stream on a target,
// or a target's mixed stream. The numbers, the header extension block the stream carries and how
// often, and the transmission it belongs to. Owned by the part that sends the stream, on its queue.
typedef struct _RtpStreamState_t
{
    uint32_t _rtpSsrc = 0;
    uint32_t _rtpTs = 0;
    uint16_t _rtpSeq = 0;
    bool _rtpMarker = false;
    bool _resetOnNextTx = false;
    uint8_t _currentTxHeaderBlock[RtpUtils::TX_HEADER_BLOCK_SIZE] = {};
    size_t _sizeOfCurrentTxHeaderBlock = 0;
    int _currentInitialHeaderBurst = 0;
    int _currentTrailingHeaderBurst = 0;
    uint64_t _currentTxStartedTs = 0;
    uint64_t _currentTxEndedTs = 0;
    ConfigurationObjects::AdvancedTxParams _currentTxParams;
    uint8_t _currentTxHeaderFlags = 0;
    _SonvekAlias_t _txAlias = {{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}};
    _SonvekNodeId_t _txNodeId = {};
    int _countToNextExtensionSend = 0;

    // A new stream: random SSRC, and sequence and timestamp past the late-packet window of the profile
    // from a random start, so receivers take it as newer than whatever they heard before.
    void reset(const ConfigurationObjects::RtpProfile& profile);
    // The numbers of the next packet after one of samplesEncoded samples of the engine's format.
    void advance(size_t samplesEncoded, uint16_t tsMultiplier, int engineRate, int engineChannels);
} RtpStreamState_t;
