/*
 * Turns the kernel's cumulative processor counters into a percentage of use for the whole system.
 * A snapshot is read from the aggregate line of the stat file, and the difference from the
 * previous snapshot gives the busy share of that interval. The baseline is plain data, so updates
 * belong to one thread at a time, while the result is atomic and can be read from other threads.
 */
#include "SysCpuLoad.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Sys
{
    namespace
    {
        // Indexes into CPUTimes_t::times. The order has to match the columns of the line, because
        // the parser fills the array by position.
        enum
        {
            USER,
            NICE,
            SYSTEM,
            IDLE,
            IOWAIT,
            IRQ,
            SOFTIRQ,
            STEAL,
            GUEST,
            GUEST_NICE,
            COUNT
        };
    }

    CpuLoad::CpuLoad()
    {
        memset(&_lastCpuTimes, 0, sizeof(_lastCpuTimes));
    }

    CpuLoad::~CpuLoad() = default;

    void CpuLoad::getCpuSnapshot(CPUTimes_t* ss)
    {
        getCpuSnapshotFromFile("/proc/stat", ss);
    }

    void CpuLoad::getCpuSnapshotFromFile(const char* path, CPUTimes_t* ss)
    {
        if (ss == nullptr)
        {
            return;
        }
        memset(ss, 0, sizeof(*ss));
        FILE* fp = (path != nullptr) ? fopen(path, "re") : nullptr;
        if (fp == nullptr)
        {
            return;
        }
        char line[1024];
        while (fgets(line, sizeof(line), fp) != nullptr)
        {
            // The aggregate line pads its label with two blanks: split on runs of blanks.
            char* save = nullptr;
            char* tok = strtok_r(line, " \t\n", &save);
            // The whole label must match, so per-processor lines such as "cpu0" are passed over.
            if (tok == nullptr || strcmp(tok, "cpu") != 0)
            {
                continue;
            }
            for (int i = 0; i < COUNT; i++)
            {
                tok = strtok_r(nullptr, " \t\n", &save);
                if (tok == nullptr)
                {
                    // A line with fewer columns leaves the remaining counters at the zero set
                    // above.
                    break;
                }
                ss->times[i] = strtoul(tok, nullptr, 10);
            }
            break;
        }
        fclose(fp);
    }

    void CpuLoad::updateSystemCpuUsage()
    {
        CPUTimes_t s;
        getCpuSnapshot(&s);
        updateFromSnapshot(s);
    }

    // The first snapshot only sets the baseline; a percentage needs two.
    void CpuLoad::updateFromSnapshot(const CPUTimes_t& s)
    {
        if (_haveLastCpuTimes)
        {
            for (int i = 0; i < COUNT; i++)
            {
                if (s.times[i] < _lastCpuTimes.times[i])
                {
                    // Reset or wrapped: the next sample only sets a new baseline.
                    memset(&_lastCpuTimes, 0, sizeof(_lastCpuTimes));
                    _haveLastCpuTimes = false;
                    return;
                }
            }

            auto delta = [&](int i) { return static_cast<unsigned long long>(s.times[i] - _lastCpuTimes.times[i]); };
            // Guest time is already part of user and nice; adding it again would count it twice.
            unsigned long long active = delta(USER) + delta(NICE) + delta(SYSTEM) + delta(IRQ) + delta(SOFTIRQ) + delta(STEAL);
            unsigned long long total = active + delta(IDLE) + delta(IOWAIT);
            // Two samples within one tick have no difference: the last percentage stays.
            if (total > 0)
            {
                // Integer division rounded up: 1 busy tick of 3 gives (10000 + 2) / 3 = 3334,
                // stored as 33.34.
                unsigned long long hundredths = (active * 10000ULL + total - 1) / total;
                _systemCpuPercentageUse.store(static_cast<double>(hundredths) / 100.0);
            }
        }
        _lastCpuTimes = s;
        _haveLastCpuTimes = true;
    }

    double CpuLoad::getSystemCpuPercentageUse() const
    {
        return _systemCpuPercentageUse.load();
    }
}
