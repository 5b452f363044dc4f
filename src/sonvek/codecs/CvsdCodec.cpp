/*
 * Turns 16-bit samples into one bit each and back by keeping a running prediction that each bit
 * pushes up or down by an adaptive step. The encoder derives each bit by comparing against its
 * prediction; the decoder replays the same predict and adaptStep calls from the bits alone.
 * Prediction, step and run length carry over from packet to packet, and start and stop leave them
 * as they are.
 */
#include "CvsdCodec.h"

#include "Log.h"

#include <algorithm>

namespace
{
    const char* const ENCODER_TAG = "CVSDEncoder";
    const char* const DECODER_TAG = "CVSDDecoder";
    constexpr int CODEC_RATE = 8000;
    constexpr int CODEC_CHANNELS = 1;

    // Syllabic step adaptation: a run of equal bits grows the step, a change of bit shrinks it.
    void adaptStep(const CvsdParams& p, int bit, float& step, int& run, int& last)
    {
        // With the default parameters, bits 1 1 1 after a 0 take a step of 2000 to 1960 on the
        // change, leave it there on the second bit, and raise it to 2077.6 on the third, when the
        // run reaches 3.
        if (bit == last)
        {
            run++;
            if (run >= p._runThreshold)
            {
                float v = step * p._stepUp;
                step = v < p._stepMax ? v : p._stepMax;
            }
        }
        else
        {
            run = 1;
            float v = step * p._stepDown;
            step = v > p._stepMin ? v : p._stepMin;
            last = bit;
        }
    }

    void predict(const CvsdParams& p, int bit, float step, float& pred)
    {
        // The leak shrinks the old prediction by 2% on each bit, so a difference between the two
        // sides fades instead of lasting.
        pred = bit != 0 ? pred * p._leakAlpha + step : pred * p._leakAlpha - step;
    }
}

CVSDEncoder::CVSDEncoder()
{
    _step = _params._stepInit;
    _framingMs = 20;
    _msPerBuffer = 20;
    _rtpTsMultiplier = 8;
}

CVSDEncoder::~CVSDEncoder()
{
    LOG_D(ENCODER_TAG, "{%p} destroyed encoder", static_cast<void*>(this));
}

bool CVSDEncoder::start()
{
    LOG_D(ENCODER_TAG, "{%p} created encoder", static_cast<void*>(this));
    return IEncoder::start();
}

void CVSDEncoder::stop()
{
}

size_t CVSDEncoder::extract(uint8_t* pOutput, size_t* pSamplesEncoded)
{
    *pSamplesEncoded = 0;
    size_t in = inputSamplesPerPacket();
    size_t n = codecSamplesPerPacket();
    size_t bytes = (n + 7) / 8;
    // Refused before samples are fetched, so nothing is consumed and the state does not move. 160
    // samples need 20 bytes, 161 need 21.
    if (bytes > MAX_PAYLOAD_BYTES)
    {
        return 0;
    }
    const int16_t* samples = nextPacketSamples(in, n);
    if (samples == nullptr)
    {
        return 0;
    }
    // The loop only ORs bits in, so old buffer contents would otherwise show through.
    std::fill(pOutput, pOutput + bytes, 0);
    for (size_t i = 0; i < n; i++)
    {
        float x = samples[i];
        float y = (x - _hpState) + _params._hpAlpha * _hpState;
        _hpState = x;
        int bit = y >= _pred ? 1 : 0;
        pOutput[i / 8] = static_cast<uint8_t>(pOutput[i / 8] | (bit << (7 - i % 8)));
        // The prediction moves by the step as it was before this bit. decode keeps the same order;
        // swapping the calls on one side would make the two drift apart.
        predict(_params, bit, _step, _pred);
        adaptStep(_params, bit, _step, _runLength, _lastBit);
    }
    consumePacketSamples(in, n);
    *pSamplesEncoded = n;
    LOG_D(ENCODER_TAG, "produced %zu bytes", bytes);
    return bytes;
}

int CVSDEncoder::getImplementationSamplingRate()
{
    return CODEC_RATE;
}

int CVSDEncoder::getImplementationChannels()
{
    return CODEC_CHANNELS;
}

double CVSDEncoder::getSmoothingTxMs()
{
    return _framingMs;
}

CVSDDecoder::CVSDDecoder()
{
    _step = _params._stepInit;
}

CVSDDecoder::~CVSDDecoder()
{
    LOG_D(DECODER_TAG, "{%p} destroyed decoder", static_cast<void*>(this));
}

bool CVSDDecoder::start()
{
    LOG_D(DECODER_TAG, "{%p} created decoder", static_cast<void*>(this));
    prepareConverter();
    return true;
}

void CVSDDecoder::stop()
{
}

int CVSDDecoder::decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize)
{
    _dfr = dfNone;
    if (pInput == nullptr || pOutput == nullptr || inputSize == 0)
    {
        return 0;
    }
    // Every bit moves the prediction, also those whose samples do not fit, so the decoder keeps
    // tracking the encoder.
    size_t capacity = codecCapacity(maxOutputSize);
    size_t bits = inputSize * 8;
    size_t written = 0;
    for (size_t i = 0; i < bits; i++)
    {
        int bit = (pInput[i / 8] >> (7 - i % 8)) & 1;
        predict(_params, bit, _step, _pred);
        adaptStep(_params, bit, _step, _runlen, _last_bit);
        if (written < capacity)
        {
            // Only the output is clamped. The prediction itself may leave the 16-bit range, and
            // limiting it here would part it from the encoder's, which has no limit.
            float v = std::min(32767.0f, std::max(-32768.0f, _pred));
            pOutput[written++] = static_cast<int16_t>(v);
        }
    }
    return finishDecode(pOutput, written, maxOutputSize);
}

int CVSDDecoder::getImplementationSamplingRate()
{
    return CODEC_RATE;
}

int CVSDDecoder::getImplementationChannels()
{
    return CODEC_CHANNELS;
}
