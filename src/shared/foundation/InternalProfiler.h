#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// A developer's profiler: a Sample times the scope it lives in and adds the time to the
// process-wide collector under its name.
namespace InternalProfiler
{
    class Sample
    {
    public:
        Sample();
        explicit Sample(const char* funcName);
        ~Sample();

        Sample(const Sample&) = delete;
        Sample& operator=(const Sample&) = delete;

        const std::string& getFuncName() const;
        uint64_t getTsStart() const;
        uint64_t getTsEnd() const;
        uint64_t getDuration() const;

    private:
        std::string _funcName;
        uint64_t _tsStart = 0;                  // steady clock, nanoseconds
        uint64_t _tsEnd = 0;                    // 0 until the sample ends
    };

    class SampleCollector
    {
    public:
        typedef struct
        {
            uint64_t invocations;
            uint64_t totalDuration;             // nanoseconds, like min and max
            uint64_t minDuration;
            uint64_t maxDuration;
        } DbEntry_t;

        void initialize();
        void deinitialize();

        void record(Sample* s);
        void recordDuration(const std::string& funcName, uint64_t durationNs);

        // One line per name, in ascending byte order of the names, on the standard output.
        void report();
        // "function|invocations|min_ms|max_ms|avg_ms" and one line per name; nothing when the
        // file cannot be opened.
        void dumpToCsv(const char* fn);

    private:
        std::mutex _lock;                       // guards _db
        std::map<std::string, DbEntry_t> _db;
    };

    void initialize();
    void deinitialize();
    void report();
    void dumpToCsv(const char* fn);
}
