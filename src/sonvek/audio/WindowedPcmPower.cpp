/*
 * Keeps the mean square of the latest samples by adding each new square and subtracting the one
 * that leaves the window, so the cost per sample does not depend on the window size.
 */
#include "WindowedPcmPower.h"

#include <algorithm>

namespace AudioUtils
{
    WindowedPcmPower::WindowedPcmPower(uint32_t windowSize) : _windowSize(windowSize), _buffer(windowSize, 0)
    {
    }

    void WindowedPcmPower::feed(const int16_t* samples, size_t count)
    {
        // A window of no samples has nothing to average.
        if (samples == nullptr || _windowSize == 0)
        {
            return;
        }
        for (size_t i = 0; i < count; i++)
        {
            if (_currentSampleCount < _windowSize)
            {
                _currentSampleCount++;
            }
            else
            {
                // Once the window is full, the write index points at the oldest sample. With a
                // window of 3 holding 1, 2, 3, feeding 4 turns the sum 14 into 29.
                int64_t old = _buffer[_bufferIndex];
                _sumSquares -= old * old;
            }
            int64_t s = samples[i];
            _buffer[_bufferIndex] = samples[i];
            _sumSquares += s * s;
            _bufferIndex = (_bufferIndex + 1) % _windowSize;
        }
    }

    void WindowedPcmPower::reset()
    {
        _currentSampleCount = 0;
        _sumSquares = 0;
        _bufferIndex = 0;
        std::fill(_buffer.begin(), _buffer.end(), 0);
    }

    // Divides by the samples actually held, so a partly filled window is not diluted by zeros.
    double WindowedPcmPower::getPower() const
    {
        if (_currentSampleCount == 0)
        {
            return 0.0;
        }
        return static_cast<double>(_sumSquares) / static_cast<double>(_currentSampleCount);
    }
}
