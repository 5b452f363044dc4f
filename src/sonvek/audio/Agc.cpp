/*
 * Runs 16-bit mono or stereo audio through WebRTC's gain control, with one library instance per
 * channel. Samples given to feed wait in per-channel input buffers until they make whole frames;
 * processed frames gather in an output buffer that extract empties. A successful initialize has to
 * come first, otherwise feed ignores its input. No lock is taken here, so calls on one object must
 * not overlap.
 */
#include "Agc.h"

#include "AudioUtils.h"
#include "WebRtcLegacy.h"

#include <algorithm>
#include <cstring>

namespace AudioUtils
{
    namespace
    {
        // When set-up fails after creation the instance is still returned, with ok false, so the
        // caller owns it and must free it.
        void* createInstance(int samplingRate, Agc::AgcMode_t mode, int minLevel, int maxLevel,
                             int compressionGainDb, bool limiterEnable, int targetLevelDbfs, bool& ok)
        {
            void* inst = WebRtcAgc_Create();
            ok = false;
            if (inst == nullptr)
            {
                return nullptr;
            }
            if (WebRtcAgc_Init(inst, minLevel, maxLevel, static_cast<int16_t>(mode),
                               static_cast<uint32_t>(samplingRate)) != 0)
            {
                return inst;
            }
            WebRtcAgcConfig config;
            config.targetLevelDbfs = static_cast<int16_t>(targetLevelDbfs);
            config.compressionGaindB = static_cast<int16_t>(compressionGainDb);
            config.limiterEnable = limiterEnable ? 1 : 0;
            ok = WebRtcAgc_set_config(inst, config) == 0;
            return inst;
        }
    }

    Agc::~Agc()
    {
        freeInstances();
    }

    void Agc::freeInstances()
    {
        if (_underlyingInstanceFirst != nullptr)
        {
            WebRtcAgc_Free(_underlyingInstanceFirst);
            // Set to null so that a later initialize or the destructor does not free it again.
            _underlyingInstanceFirst = nullptr;
        }
        if (_underlyingInstanceSecond != nullptr)
        {
            WebRtcAgc_Free(_underlyingInstanceSecond);
            _underlyingInstanceSecond = nullptr;
        }
    }

    bool Agc::initialize(int samplingRate, int channels, AgcMode_t mode, int minLevel, int maxLevel,
                         int compressionGainDb, bool limiterEnable, int targetLevelDbfs)
    {
        freeInstances();
        _channels = channels;
        // A frame is 80 samples at 8000 Hz and 160 at any other rate, which makes 10 ms at 8000
        // and at 16000.
        _samplesPerFrame = samplingRate == 8000 ? 80 : 160;
        _inputBufferFirst.rewind();
        _inputBufferSecond.rewind();

        // The old instances are already gone by now, so after a refused channel count feed does
        // nothing.
        if (channels != 1 && channels != 2)
        {
            return false;
        }

        // A failed set-up leaves no instance behind, so the gain control stays unusable until a
        // later initialisation succeeds.
        bool ok = false;
        _underlyingInstanceFirst = createInstance(samplingRate, mode, minLevel, maxLevel, compressionGainDb,
                                                  limiterEnable, targetLevelDbfs, ok);
        // The second instance is tried only after the first succeeded, and ok then tells the
        // second one's outcome.
        if (ok && channels == 2)
        {
            _underlyingInstanceSecond = createInstance(samplingRate, mode, minLevel, maxLevel,
                                                       compressionGainDb, limiterEnable, targetLevelDbfs, ok);
        }
        if (!ok)
        {
            freeInstances();
            return false;
        }

        // Sized here so that feeding whole frames allocates nothing more.
        _stereoConversionWorkArea.reserveSize(_samplesPerFrame * 4);
        return true;
    }

    void Agc::feed(const int16_t* samples, size_t count)
    {
        if (samples == nullptr || count == 0 || _underlyingInstanceFirst == nullptr)
        {
            return;
        }
        bool stereo = _channels == 2;
        if (stereo && _underlyingInstanceSecond == nullptr)
        {
            return;
        }

        if (stereo)
        {
            // count covers both channels: 320 interleaved samples give 160 for each side.
            size_t perChannel = count / 2;
            _stereoConversionWorkArea.reserveSize(count);
            int16_t* left = _stereoConversionWorkArea.getBuffer();
            int16_t* right = left + perChannel;
            splitStereo(samples, count, left, right);
            _inputBufferFirst.append(left, perChannel);
            _inputBufferSecond.append(right, perChannel);
        }
        else
        {
            _inputBufferFirst.append(samples, count);
        }

        size_t held = _inputBufferFirst.getUsed();
        // Short input waits for more. With 160-sample frames, feeding 100 twice yields nothing at
        // first, then one frame with 40 samples left over.
        if (held < _samplesPerFrame)
        {
            return;
        }
        size_t frames = held / _samplesPerFrame;
        size_t spf = _samplesPerFrame;
        // The split samples are already in the input buffers, so the area can be reused. With
        // 160-sample frames its 640 places hold 160 for the first channel, 160 for the second and
        // 320 interleaved.
        _stereoConversionWorkArea.reserveSize(spf * 4);
        int16_t* outFirst = _stereoConversionWorkArea.getBuffer();
        int16_t* outSecond = outFirst + spf;
        int16_t* interleaved = outSecond + spf;

        size_t done = 0;
        for (; done < frames; done++)
        {
            int32_t micLevel = 0;
            uint8_t saturation = 0;
            const int16_t* in = _inputBufferFirst.getBuffer() + done * spf;
            // The library takes an array of band pointers, hence the address of in with a band
            // count of 1. Each call is told a microphone level of 0, and the level and saturation
            // it reports are not used.
            if (WebRtcAgc_Process(_underlyingInstanceFirst, &in, 1, spf, &outFirst, 0, &micLevel, 0, &saturation) != 0)
            {
                break;
            }
            if (!stereo)
            {
                _outputBuffer.append(outFirst, spf);
                continue;
            }
            in = _inputBufferSecond.getBuffer() + done * spf;
            if (WebRtcAgc_Process(_underlyingInstanceSecond, &in, 1, spf, &outSecond, 0, &micLevel, 0, &saturation) != 0)
            {
                break;
            }
            createStereo(outFirst, outSecond, spf, interleaved);
            _outputBuffer.append(interleaved, spf * 2);
        }

        // A frame the library refused is dropped with those before it: kept, it would fail again on
        // every later call, and the frames already processed must not come out twice.
        size_t consumed = std::min(frames, done + 1) * spf;
        _inputBufferFirst.shift(consumed);
        if (stereo)
        {
            // Both inputs drop the same amount, which keeps left and right aligned.
            _inputBufferSecond.shift(consumed);
        }
    }

    size_t Agc::extract(int16_t* dst, size_t sampleCount)
    {
        // Counts single values, not left/right pairs, so 160 stereo moments need a sampleCount of
        // 320.
        size_t n = std::min(sampleCount, _outputBuffer.getUsed());
        if (n == 0 || dst == nullptr)
        {
            return 0;
        }
        std::memcpy(dst, _outputBuffer.getBuffer(), n * sizeof(int16_t));
        _outputBuffer.shift(n);
        return n;
    }
}
