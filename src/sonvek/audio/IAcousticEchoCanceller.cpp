/*
 * Holds the state that echo cancellers share: the cleaned block, the lock, the activity flag and
 * the borrowed devices. cleanup() and reinit() are empty hooks for derived classes.
 */
#include "IAcousticEchoCanceller.h"

namespace AudioUtils
{
    int16_t* IAcousticEchoCanceller::getSamples()
    {
        return _cleanedSamples.getBuffer();
    }

    size_t IAcousticEchoCanceller::getSampleCount()
    {
        return _cleanedSamples.getUsed();
    }

    void IAcousticEchoCanceller::lock()
    {
        _lock.lock();
    }

    void IAcousticEchoCanceller::unlock()
    {
        _lock.unlock();
    }

    void IAcousticEchoCanceller::setInputActive(bool active)
    {
        // Only a real change restarts the canceller; repeating the current state keeps what it has
        // adapted to. reinit() runs while the flag still has its old value.
        if (active != _inputIsActive)
        {
            reinit();
        }
        _inputIsActive = active;
    }

    bool IAcousticEchoCanceller::getInputActive()
    {
        return _inputIsActive;
    }

    void IAcousticEchoCanceller::setInputDevice(AudioInput* device)
    {
        _inputDevice = device;
    }

    AudioInput* IAcousticEchoCanceller::getInputDevice()
    {
        return _inputDevice;
    }

    void IAcousticEchoCanceller::setOutputDevice(AudioOutput* device)
    {
        _outputDevice = device;
    }

    AudioOutput* IAcousticEchoCanceller::getOutputDevice()
    {
        return _outputDevice;
    }

    void IAcousticEchoCanceller::cleanup()
    {
    }

    void IAcousticEchoCanceller::reinit()
    {
    }
}
