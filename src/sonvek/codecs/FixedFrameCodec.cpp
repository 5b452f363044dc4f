/*
 * Runs the shared life cycle and packet handling for codecs whose frames have a fixed length,
 * leaving the library calls to virtual methods. start creates the codec state once and stop
 * releases it, with _created recording which of the two applies. extract turns the framing into a
 * whole number of frames, fetches that much audio and hands it to encodeFrames; decode passes the
 * payload to decodeFrames and finishes the result in the base class.
 */
#include "FixedFrameCodec.h"

#include "Log.h"

FixedFrameEncoder::FixedFrameEncoder(const char* tag, unsigned frameMs, size_t frameSamples, size_t maxFrameBytes)
    : _tag(tag), _frameMs(frameMs), _frameSamples(frameSamples), _maxFrameBytes(maxFrameBytes)
{
    _framingMs = 20;
    _msPerBuffer = 20;
    _rtpTsMultiplier = 8;
}

bool FixedFrameEncoder::start()
{
    // Only the state creation is skipped on a repeated start; the base class start runs each time.
    // After a failure _created stays false, so start can be tried again.
    if (!_created)
    {
        if (!createState())
        {
            LOG_E(_tag, "failed to create encoder");
            return false;
        }
        _created = true;
        logCreated();
    }
    return IEncoder::start();
}

void FixedFrameEncoder::stop()
{
    if (_created)
    {
        destroyState();
        _created = false;
        LOG_D(_tag, "{%p} destroyed encoder", static_cast<void*>(this));
    }
}

void FixedFrameEncoder::logCreated()
{
    LOG_D(_tag, "{%p} created encoder", static_cast<void*>(this));
}

void FixedFrameEncoder::setFramingMs(uint16_t ms)
{
    // 60 stays 60 and 45 becomes 20. Zero also passes this test, and extract makes no packet when
    // the frame count is 0.
    IEncoder::setFramingMs(ms % 20 == 0 ? ms : 20);
}

size_t FixedFrameEncoder::extract(uint8_t* pOutput, size_t* pSamplesEncoded)
{
    *pSamplesEncoded = 0;
    // 60 ms of framing with 20 ms frames gives 3 frames; a framing shorter than one frame gives 0.
    // _frameMs must not be 0.
    size_t frames = _framingMs / _frameMs;
    // Checked before any audio is fetched. A _maxFrameBytes of 0 makes the product 0, which
    // switches the size test off.
    if (!_created || frames == 0 || frames * _maxFrameBytes > MAX_PAYLOAD_BYTES)
    {
        return 0;
    }
    size_t in = inputSamplesPerPacket();
    size_t n = frames * _frameSamples;
    const int16_t* samples = nextPacketSamples(in, n);
    if (samples == nullptr)
    {
        return 0;
    }
    size_t bytes = encodeFrames(samples, frames, pOutput);
    // Consumed even when the library refused them: the same audio would only be refused again.
    consumePacketSamples(in, n);
    if (bytes == 0)
    {
        return 0;
    }
    *pSamplesEncoded = n;
    return bytes;
}

int FixedFrameEncoder::getImplementationSamplingRate()
{
    return FIXED_FRAME_RATE;
}

int FixedFrameEncoder::getImplementationChannels()
{
    return FIXED_FRAME_CHANNELS;
}

double FixedFrameEncoder::getSmoothingTxMs()
{
    return _framingMs;
}

FixedFrameDecoder::FixedFrameDecoder(const char* tag, size_t frameSamples) : _tag(tag), _frameSamples(frameSamples)
{
}

bool FixedFrameDecoder::start()
{
    if (!_created)
    {
        if (!createState())
        {
            LOG_E(_tag, "failed to create decoder");
            return false;
        }
        _created = true;
        LOG_D(_tag, "{%p} created decoder", static_cast<void*>(this));
    }
    prepareConverter();
    return true;
}

void FixedFrameDecoder::stop()
{
    if (_created)
    {
        destroyState();
        _created = false;
        LOG_D(_tag, "{%p} destroyed decoder", static_cast<void*>(this));
    }
}

int FixedFrameDecoder::decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize)
{
    _dfr = dfNone;
    // Missing state counts as a codec failure, even for an empty payload, because it is tested
    // first.
    if (!_created)
    {
        _dfr = dfCodec;
        return 0;
    }
    if (pInput == nullptr || pOutput == nullptr || inputSize == 0)
    {
        return 0;
    }
    // The codec gets its limit from codecCapacity, while finishDecode gets the caller's own limit.
    size_t decoded = decodeFrames(pInput, inputSize, pOutput, codecCapacity(maxOutputSize));
    return finishDecode(pOutput, decoded, maxOutputSize);
}

int FixedFrameDecoder::getImplementationSamplingRate()
{
    return FixedFrameEncoder::FIXED_FRAME_RATE;
}

int FixedFrameDecoder::getImplementationChannels()
{
    return FixedFrameEncoder::FIXED_FRAME_CHANNELS;
}
