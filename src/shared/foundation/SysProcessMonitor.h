#pragma once

#include "SonvekSemaphore.h"
#include "SysCpuLoad.h"

#include <atomic>
#include <thread>

namespace Sys
{
    // Refreshes a CpuLoad on its own thread "processMonitor" so readers never wait: every 500 ms
    // for the first ten turns, then every 5 s.
    class ProcessMonitor
    {
    public:
        ProcessMonitor();
        virtual ~ProcessMonitor();

        void start();
        // Returns promptly, also in the middle of a long wait.
        void stop();
        double getSystemCpuPercentageUse() const;

    private:
        void runMonitor();

        CpuLoad _cpuLoad;
        std::thread _monitorThread;
        std::atomic<bool> _monitorRunning{false};
        SonvekSemaphore _monitorWakeupSem;
    };
}
