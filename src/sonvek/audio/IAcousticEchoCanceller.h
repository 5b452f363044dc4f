#pragma once

#include "ReferenceCountedObject.h"
#include "SmartBuffer.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

class AudioInput;
class AudioOutput;

namespace AudioUtils
{
    // The echo canceller's frame in samples.
    constexpr size_t AEC_PROCESS_SZ = 160;

    // Told the far-end (speaker) audio by the playback side, it cleans the near-end (microphone)
    // audio of the capture side; the two sides may call from different threads.
    class IAcousticEchoCanceller : public ReferenceCountedObject
    {
    public:
        typedef enum
        {
            amDefault = 0,
            amLow = 1,
            amMedium = 2,
            amHigh = 3,
            amVeryHigh = 4,
            amHighest = 5
        } AggressiveMode_t;

        IAcousticEchoCanceller() = default;
        ~IAcousticEchoCanceller() override = default;

        virtual void initialize(int samplingRate, int speakerTailMs, bool withCng, AggressiveMode_t am) = 0;
        virtual void bufferFarEnd(const int16_t* samples, size_t sampleCount) = 0;
        // The cleaned block is then read with getSamples() and getSampleCount().
        virtual void process(const int16_t* nearendNoisy, const int16_t* nearendClean, size_t sampleCount) = 0;
        virtual int16_t* getSamples();
        virtual size_t getSampleCount();
        virtual void lock();
        virtual void unlock();
        // A change of state starts the adaptation over.
        virtual void setInputActive(bool active);
        virtual bool getInputActive();
        virtual void setInputDevice(AudioInput* device);
        virtual AudioInput* getInputDevice();
        virtual void setOutputDevice(AudioOutput* device);
        virtual AudioOutput* getOutputDevice();
        virtual void cleanup();
        virtual void reinit();

    protected:
        SmartBuffer<int16_t> _cleanedSamples;
        std::recursive_mutex _lock;                 // guards the states and buffers of both sides
        SmartBuffer<int16_t> _localBuffer;
        SmartBuffer<int16_t> _farEndProcessingBuffer;
        SmartBuffer<int16_t> _localProcessingBuffer;
        bool _inputIsActive = false;
        int32_t _samplingRate = 0;
        int32_t _speakerTailMs = 0;
        bool _withCng = false;
        AggressiveMode_t _am = amDefault;
        AudioInput* _inputDevice = nullptr;         // borrowed
        AudioOutput* _outputDevice = nullptr;       // borrowed
    };
}
