#pragma once

#include "RefPtr.h"
#include "ReferencedBuffer.h"
#include "RtpStreamState.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class IEncoder;

// Runs on: engineMainQ. One bridged talker in a target group: a ring of one second of engine-format
// samples, the talker's header extensions, and in multistream mode its own encoder and RTP stream. The
// mixed stream of a target is one of these too (its stream and encoder only).
typedef struct _BridgingTransmitter_t
{
    _BridgingTransmitter_t();
    ~_BridgingTransmitter_t();

    _BridgingTransmitter_t(const _BridgingTransmitter_t&) = delete;
    _BridgingTransmitter_t& operator=(const _BridgingTransmitter_t&) = delete;

    RtpStreamState_t _rtpState;
    std::unique_ptr<IEncoder> _encoder;         // owned; stopped before it goes
    std::vector<int16_t> _pcmBuffer;            // the ring; empty until the first audio
    size_t _pcmReadIdx = 0;
    size_t _pcmReadable = 0;
    std::mutex _pcmBufferLock;                  // guards the ring and _bufferIsReleased
    uint64_t _lastUsedTs = 0;
    uint64_t _lastWriteTs = 0;
    std::deque<RefPtr<ReferencedBuffer>> _headerExtensionQueue;
    bool _bufferIsReleased = false;
    std::vector<int16_t> _transmitterWorkArea;

    // Appends under the lock; what does not fit pushes out the oldest samples.
    void writeSamples(const int16_t* samples, size_t count);
    // Takes exactly count samples under the caller's lock, or nothing.
    bool readSamplesNoLock(int16_t* dst, size_t count);
    // One tick's worth (n samples) once the ring has held three ticks' worth, so that a talker's
    // jitter does not starve the stream; then one per tick until it runs short.
    bool takeBlock(int16_t* dst, size_t n, bool withLogs);
    // Stops and drops the encoder, if there is one.
    void stopEncoder();
} BridgingTransmitter_t;
