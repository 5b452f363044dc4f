// The group's output power tracker: created, read and deleted here; nothing feeds it yet, so a
// tracking group reports 0.

#include "Group.h"

#include "WindowedPcmPower.h"

namespace
{
    constexpr uint32_t OUTPUT_POWER_WINDOW_SAMPLES = 500;
}

void Group::trackOutputPcmPower(bool trackIt)
{
    if (trackIt)
    {
        if (_outputPcmPowerTracker == nullptr)
        {
            _outputPcmPowerTracker = new AudioUtils::WindowedPcmPower(OUTPUT_POWER_WINDOW_SAMPLES);
        }
    }
    else
    {
        delete _outputPcmPowerTracker;
        _outputPcmPowerTracker = nullptr;
    }
}

double Group::getOutputPcmPower() const
{
    if (_outputPcmPowerTracker == nullptr || _outputPcmPowerTracker->getCurrentSampleCount() == 0)
    {
        return 0;
    }
    return static_cast<double>(_outputPcmPowerTracker->getSumSquares()) /
           static_cast<double>(_outputPcmPowerTracker->getCurrentSampleCount());
}
