#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace AudioUtils
{
    // Mean square of the last N samples, kept as a running sum over a ring.
    class WindowedPcmPower
    {
    public:
        explicit WindowedPcmPower(uint32_t windowSize);
        virtual ~WindowedPcmPower() = default;

        void feed(const int16_t* samples, size_t count);
        void reset();
        // 0.0 before any sample.
        double getPower() const;

        uint32_t getWindowSize() const { return _windowSize; }
        uint32_t getCurrentSampleCount() const { return _currentSampleCount; }
        int64_t getSumSquares() const { return _sumSquares; }

    private:
        uint32_t _windowSize = 0;
        uint32_t _currentSampleCount = 0;
        int64_t _sumSquares = 0;
        std::vector<int16_t> _buffer;
        uint32_t _bufferIndex = 0;
    };
}
