/*
 * Times scopes and keeps running totals per name. A Sample reads the nanosecond tick clock when it
 * is built from a name and again when destroyed, and its destructor hands it to the one
 * process-wide collector, which folds the duration into the map entry for that name under a mutex.
 * Individual samples are not kept, so memory grows with the number of distinct names, not with the
 * number of calls. The printed report and the CSV file both read this map and convert to
 * milliseconds only then.
 */
#include "InternalProfiler.h"

#include "UtilsClock.h"

#include <fstream>
#include <iostream>
#include <sstream>

namespace InternalProfiler
{
    namespace
    {
        // Made on first use, so samples in other static constructors find it.
        SampleCollector& processCollector()
        {
            static SampleCollector collector;
            return collector;
        }

        double asMs(uint64_t ns)
        {
            return static_cast<double>(ns) / 1000000.0;
        }

        // For 4 invocations totalling 6000000 ns this gives 6.0 / 4 = 1.5 ms; a zero count yields
        // 0 instead of a division by zero.
        double averageMs(const SampleCollector::DbEntry_t& e)
        {
            return (e.invocations == 0) ? 0.0 : asMs(e.totalDuration) / static_cast<double>(e.invocations);
        }
    }

    Sample::Sample() = default;

    Sample::Sample(const char* funcName) : _funcName((funcName != nullptr) ? funcName : ""), _tsStart(Utils::getTickNanos())
    {
    }

    Sample::~Sample()
    {
        // The end tick must be stored before record runs, because getDuration subtracts the start
        // from it.
        _tsEnd = Utils::getTickNanos();
        processCollector().record(this);
    }

    const std::string& Sample::getFuncName() const
    {
        return _funcName;
    }

    uint64_t Sample::getTsStart() const
    {
        return _tsStart;
    }

    uint64_t Sample::getTsEnd() const
    {
        return _tsEnd;
    }

    uint64_t Sample::getDuration() const
    {
        return _tsEnd - _tsStart;
    }

    void SampleCollector::initialize()
    {
    }

    void SampleCollector::deinitialize()
    {
    }

    void SampleCollector::record(Sample* s)
    {
        if (s != nullptr)
        {
            recordDuration(s->getFuncName(), s->getDuration());
        }
    }

    void SampleCollector::recordDuration(const std::string& funcName, uint64_t durationNs)
    {
        std::lock_guard<std::mutex> g(_lock);
        auto it = _db.find(funcName);
        if (it == _db.end())
        {
            // The first duration seeds both minimum and maximum; a minimum starting at 0 could
            // never be lowered. Durations 5 and then 3 leave 2 invocations, total 8, minimum 3 and
            // maximum 5.
            _db[funcName] = DbEntry_t{1, durationNs, durationNs, durationNs};
            return;
        }
        DbEntry_t& e = it->second;
        e.invocations++;
        e.totalDuration += durationNs;
        if (durationNs < e.minDuration)
        {
            e.minDuration = durationNs;
        }
        if (durationNs > e.maxDuration)
        {
            e.maxDuration = durationNs;
        }
    }

    void SampleCollector::report()
    {
        std::lock_guard<std::mutex> g(_lock);
        for (const auto& kv : _db)
        {
            const DbEntry_t& e = kv.second;
            std::cout << kv.first << ": invocations=" << e.invocations << ", minMs=" << asMs(e.minDuration)
                      << ", maxMs=" << asMs(e.maxDuration) << ", avgMs=" << averageMs(e) << std::endl;
        }
    }

    void SampleCollector::dumpToCsv(const char* fn)
    {
        if (fn == nullptr)
        {
            return;
        }
        std::ofstream out(fn, std::ios::out | std::ios::trunc);
        if (!out.is_open())
        {
            return;
        }
        out << "function|invocations|min_ms|max_ms|avg_ms\n";
        // Taken only after the file is open, so threads recording samples do not wait for the
        // open.
        std::lock_guard<std::mutex> g(_lock);
        for (const auto& kv : _db)
        {
            const DbEntry_t& e = kv.second;
            out << kv.first << "|" << e.invocations << "|" << asMs(e.minDuration) << "|" << asMs(e.maxDuration) << "|"
                << averageMs(e) << "\n";
        }
    }

    void initialize()
    {
    }

    void deinitialize()
    {
    }

    void report()
    {
        processCollector().report();
    }

    void dumpToCsv(const char* fn)
    {
        processCollector().dumpToCsv(fn);
    }
}
