/*
 * Keeps the processor percentage fresh from a background thread: start() launches the sampling
 * loop, stop() wakes and joins it, and readers take the last stored value.
 */
#include "SysProcessMonitor.h"

#include "Platform.h"

namespace Sys
{
    ProcessMonitor::ProcessMonitor() = default;

    ProcessMonitor::~ProcessMonitor()
    {
        stop();
    }

    void ProcessMonitor::start()
    {
        if (_monitorRunning)
        {
            return;
        }
        // Drops a wake-up left from an earlier stop(), which would cut short the first wait.
        _monitorWakeupSem.reset();
        _monitorRunning = true;
        _monitorThread = std::thread(&ProcessMonitor::runMonitor, this);
    }

    void ProcessMonitor::stop()
    {
        if (!_monitorRunning)
        {
            return;
        }
        // Cleared before the notify, so the woken thread finds it false and leaves its loop.
        _monitorRunning = false;
        _monitorWakeupSem.notify();
        if (_monitorThread.joinable())
        {
            _monitorThread.join();
        }
    }

    double ProcessMonitor::getSystemCpuPercentageUse() const
    {
        return _cpuLoad.getSystemCpuPercentageUse();
    }

    void ProcessMonitor::runMonitor()
    {
        PlatformMarkLibraryThread();
        PlatformSetThreadName("processMonitor");

        // Two samples close together give a first percentage soon after start.
        _cpuLoad.updateSystemCpuUsage();
        _monitorWakeupSem.waitFor(100);
        _cpuLoad.updateSystemCpuUsage();

        int turns = 0;
        while (_monitorRunning)
        {
            _cpuLoad.updateSystemCpuUsage();
            // Turns 0 to 9 wait 500 ms each, about five seconds in all.
            _monitorWakeupSem.waitFor((turns < 10) ? 500 : 5000);
            turns++;
        }
    }
}
