#pragma once

#include <atomic>

namespace Sys
{
    // Counters of the aggregate "cpu" line of /proc/stat, in its order: user, nice, system, idle,
    // iowait, irq, softirq, steal, guest, guest_nice.
    typedef struct _CPUTimes_t
    {
        unsigned long times[10];
    } CPUTimes_t;

    // The whole system's processor use between two samples.
    class CpuLoad
    {
    public:
        CpuLoad();
        virtual ~CpuLoad();

        // All zero when the file cannot be read or has no aggregate line.
        static void getCpuSnapshot(CPUTimes_t* ss);
        static void getCpuSnapshotFromFile(const char* path, CPUTimes_t* ss);

        void updateSystemCpuUsage();
        void updateFromSnapshot(const CPUTimes_t& s);

        // 0 to 100, rounded up to the hundredth; never blocks.
        double getSystemCpuPercentageUse() const;

    private:
        bool _haveLastCpuTimes = false;
        CPUTimes_t _lastCpuTimes;
        std::atomic<double> _systemCpuPercentageUse{0.0};
    };
}
