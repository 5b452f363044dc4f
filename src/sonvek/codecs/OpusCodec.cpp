/*
 * Runs Opus in mono at the engine's rate, one frame per packet. The framing, the library's frame
 * duration and the sample count given to opus_encode must describe the same time span, so
 * setFramingMs and start keep them in step. Because codec and engine rates are equal, the base
 * class converter is needed only to change the channel count. extract takes samples from the base
 * class and removes them after a successful encode; decode writes mono and lets finishDecode
 * expand it.
 */
#include "OpusCodec.h"

#include "Log.h"

#include <opus.h>

#include <algorithm>
#include <climits>

namespace
{
    const char* const ENCODER_TAG = "OpusCodecEncoder";
    const char* const DECODER_TAG = "OpusCodecDecoder";

    // 0 can stand for an unsupported duration because none of the library's frame size codes is 0.
    int frameSizeCodeOf(unsigned ms)
    {
        switch (ms)
        {
        case 20: return OPUS_FRAMESIZE_20_MS;
        case 40: return OPUS_FRAMESIZE_40_MS;
        case 60: return OPUS_FRAMESIZE_60_MS;
        case 80: return OPUS_FRAMESIZE_80_MS;
        case 100: return OPUS_FRAMESIZE_100_MS;
        case 120: return OPUS_FRAMESIZE_120_MS;
        default: return 0;
        }
    }
}

OpusCodecEncoder::OpusCodecEncoder(int rate) : _rate(rate), _opusFrameSize(OPUS_FRAMESIZE_60_MS)
{
    // 48 ticks make one millisecond of the 48 kHz RTP clock, whatever rate the engine runs at.
    _rtpTsMultiplier = 48;
}

OpusCodecEncoder::~OpusCodecEncoder()
{
    stop();
}

void OpusCodecEncoder::setFramingMs(uint16_t ms)
{
    int code = frameSizeCodeOf(ms);
    if (code == 0)
    {
        LOG_W(ENCODER_TAG, "framing rate of %ums is not supported by Opus - selected 60ms", static_cast<unsigned>(ms));
        ms = 60;
        code = OPUS_FRAMESIZE_60_MS;
    }
    // The duration is only stored here. start passes it to the library when it creates the
    // encoder, so set the framing before starting.
    IEncoder::setFramingMs(ms);
    _opusFrameSize = code;
}

bool OpusCodecEncoder::start()
{
    // A second start keeps the existing encoder and its history; a new bit rate or frame duration
    // takes effect only after stop.
    if (_ctx == nullptr)
    {
        int err = OPUS_OK;
        _ctx = opus_encoder_create(getImplementationSamplingRate(), 1, OPUS_APPLICATION, &err);
        if (err != OPUS_OK || _ctx == nullptr)
        {
            if (_ctx != nullptr)
            {
                opus_encoder_destroy(_ctx);
                _ctx = nullptr;
            }
            LOG_E(ENCODER_TAG, "failed to create encoder err=%d, (%s)", err, opus_strerror(err));
            return false;
        }
        err = opus_encoder_ctl(_ctx, OPUS_SET_APPLICATION(OPUS_APPLICATION));
        if (err < 0)
        {
            // Not a reason to give up, since opus_encoder_create was already given the same
            // application.
            LOG_F(ENCODER_TAG, "OPUS_SET_APPLICATION failed, err=%d, (%s)", err, opus_strerror(err));
        }
        // The library refuses a bit rate of 0, for instance, and start then fails without leaving
        // a half-configured encoder behind.
        err = opus_encoder_ctl(_ctx, OPUS_SET_BITRATE(_rate));
        if (err < 0)
        {
            LOG_E(ENCODER_TAG, "failed to create encoder - OPUS_SET_BITRATE failed err=%d, (%s)", err, opus_strerror(err));
            opus_encoder_destroy(_ctx);
            _ctx = nullptr;
            return false;
        }
        err = opus_encoder_ctl(_ctx, OPUS_SET_EXPERT_FRAME_DURATION(_opusFrameSize));
        if (err < 0)
        {
            LOG_E(ENCODER_TAG, "opus_encoder_ctl(OPUS_SET_EXPERT_FRAME_DURATION) failed - defaulting to 60ms");
            // The framing has to follow the fallback, because codecSamplesPerPacket derives the
            // frame length from _framingMs and opus_encode would reject a count that does not
            // match the duration.
            _framingMs = 60;
            _msPerBuffer = 60;
            _opusFrameSize = OPUS_FRAMESIZE_60_MS;
            opus_encoder_ctl(_ctx, OPUS_SET_EXPERT_FRAME_DURATION(_opusFrameSize));
        }
        err = opus_encoder_ctl(_ctx, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        if (err < 0)
        {
            LOG_W(ENCODER_TAG, "opus_encoder_ctl(OPUS_SET_SIGNAL) failed err=%d, (%s)", err, opus_strerror(err));
        }
        LOG_D(ENCODER_TAG, "{%p} created encoder", static_cast<void*>(this));
    }
    return IEncoder::start();
}

void OpusCodecEncoder::stop()
{
    if (_ctx != nullptr)
    {
        opus_encoder_destroy(_ctx);
        _ctx = nullptr;
        LOG_D(ENCODER_TAG, "{%p} destroyed encoder", static_cast<void*>(this));
    }
}

size_t OpusCodecEncoder::extract(uint8_t* pOutput, size_t* pSamplesEncoded)
{
    *pSamplesEncoded = 0;
    if (_ctx == nullptr)
    {
        return 0;
    }
    // At 16000 Hz stereo and 60 ms, in is 160 * 2 * 6 = 1920 engine samples and mono is 6 * 160 =
    // 960.
    size_t in = inputSamplesPerPacket();
    size_t mono = codecSamplesPerPacket();
    const int16_t* samples = nextPacketSamples(in, mono);
    if (samples == nullptr)
    {
        return 0;
    }
    // The frame size is the mono sample count, whatever the engine's channels.
    opus_int32 bytes = opus_encode(_ctx, samples, static_cast<int>(mono), pOutput, MAX_PACKET_BYTES);
    if (bytes < 0)
    {
        // Drops the pending audio so that the next call does not fail on the same samples again. A
        // locked cache is left as it is.
        reset();
        LOG_W(ENCODER_TAG, "encoder error %d", static_cast<int>(bytes));
        return 0;
    }
    if (bytes == 0)
    {
        LOG_W(ENCODER_TAG, "encoder error %d", static_cast<int>(bytes));
        return 0;
    }
    // samples points into the cache or the codec queue, so the packet may be removed only after
    // opus_encode has read it.
    consumePacketSamples(in, mono);
    *pSamplesEncoded = in;
    return static_cast<size_t>(bytes);
}

int OpusCodecEncoder::getImplementationSamplingRate()
{
    // Opus accepts 8, 12, 16, 24 and 48 kHz; at any other engine rate the library refuses to
    // create the encoder and start fails.
    return static_cast<int>(_engineSamplingRate);
}

int OpusCodecEncoder::getImplementationChannels()
{
    return 1;
}

double OpusCodecEncoder::getSmoothingTxMs()
{
    return _framingMs;
}

OpusCodecDecoder::OpusCodecDecoder() = default;

OpusCodecDecoder::~OpusCodecDecoder()
{
    stop();
}

bool OpusCodecDecoder::start()
{
    if (_ctx == nullptr)
    {
        int err = OPUS_OK;
        _ctx = opus_decoder_create(getImplementationSamplingRate(), 1, &err);
        if (err != OPUS_OK || _ctx == nullptr)
        {
            if (_ctx != nullptr)
            {
                opus_decoder_destroy(_ctx);
                _ctx = nullptr;
            }
            LOG_E(DECODER_TAG, "failed to create decoder");
            return false;
        }
        LOG_D(DECODER_TAG, "{%p} created decoder", static_cast<void*>(this));
    }
    prepareConverter();
    return true;
}

void OpusCodecDecoder::stop()
{
    if (_ctx != nullptr)
    {
        opus_decoder_destroy(_ctx);
        _ctx = nullptr;
        LOG_D(DECODER_TAG, "{%p} destroyed decoder", static_cast<void*>(this));
    }
}

int OpusCodecDecoder::decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize)
{
    _dfr = dfNone;
    if (_ctx == nullptr || pOutput == nullptr)
    {
        return 0;
    }
    // The library takes an empty payload as a lost packet and conceals as much audio as the frame
    // size allows (seconds at this room): an empty packet must not become invented speech.
    if (pInput == nullptr || inputSize == 0)
    {
        return 0;
    }
    if (inputSize > static_cast<size_t>(INT32_MAX))
    {
        _dfr = dfCodec;
        return 0;
    }
    // The library writes up to the frame size given, so the caller's room bounds it.
    int frameSize = static_cast<int>(std::min(static_cast<size_t>(MAX_FRAME_SIZE), codecCapacity(maxOutputSize)));
    // With 40000 samples of room and a stereo engine, the limit is 39936 / 2 = 19968 mono samples.
    // If the room is too small for conversion the limit is 0, which the library rejects, and the
    // result is dfCodec. The final 0 asks for normal decoding, not recovery from forward error
    // correction data.
    int n = opus_decode(_ctx, pInput, static_cast<opus_int32>(inputSize), pOutput, frameSize, 0);
    if (n <= 0)
    {
        _dfr = dfCodec;
        return 0;
    }
    // For a stereo engine the count grows here: 960 mono samples become 1920.
    return finishDecode(pOutput, static_cast<size_t>(n), maxOutputSize);
}

int OpusCodecDecoder::getImplementationSamplingRate()
{
    return static_cast<int>(_engineSamplingRate);
}

int OpusCodecDecoder::getImplementationChannels()
{
    return 1;
}
