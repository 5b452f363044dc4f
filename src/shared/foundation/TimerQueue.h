#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Holds handlers until they fall due and runs them, one at a time, on a thread of its own.
// Destruction runs every pending handler with aborted = true.
class TimerQueue
{
public:
    typedef std::function<void(bool aborted)> Handler;

    struct WorkItem
    {
        std::chrono::steady_clock::time_point end;
        uint64_t id;                    // 0 marks an aborted item
        Handler handler;
    };

    // A counting semaphore.
    class TQSem
    {
    public:
        void notify();
        void wait();
        // Gives up at the deadline without taking anything.
        void waitUntil(std::chrono::steady_clock::time_point deadline);

    private:
        std::mutex _mtx;                // guards _count
        std::condition_variable _cv;
        unsigned _count = 0;
    };

    explicit TimerQueue(const char* name);
    ~TimerQueue();

    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    uint64_t add(int64_t milliseconds, Handler handler);

private:
    void run();
    bool calcWaitTime(std::chrono::steady_clock::time_point* deadline);
    void checkWork();

    TQSem _checkWork;
    std::thread _th;
    bool _finish = false;               // touched by the queue thread only
    uint64_t _idCounter = 0;
    std::string _name;
    std::mutex _mtx;                    // guards _items and _idCounter
    std::vector<WorkItem> _items;       // a heap, earliest end on top
};
