#pragma once

#include <functional>
#include <thread>
#include <utility>

// A thread a test runs beside its checks. However the test leaves the scope (a failed ASSERT returns
// at once), the thread is first told to end, by the function given, and then joined: a std::thread
// still joinable when it is destroyed ends the whole test program, and every case after it, with
// no message of the check that failed.
class ScopedThread
{
public:
    ScopedThread() = default;

    // fn runs on the new thread (a function, or a std::thread already started); stop, when given, is
    // called on the test's thread before the join of an early exit, and should make fn return soon.
    template <typename F>
    explicit ScopedThread(F&& fn, std::function<void()> stop = nullptr)
        : _thread(std::forward<F>(fn)), _stop(std::move(stop))
    {
    }

    ~ScopedThread()
    {
        if (_thread.joinable())
        {
            if (_stop)
                _stop();
            _thread.join();
        }
    }

    ScopedThread(const ScopedThread&) = delete;
    ScopedThread& operator=(const ScopedThread&) = delete;

    // The test's own join, once it has ended the thread's work itself: stop is not called.
    void join()
    {
        if (_thread.joinable())
            _thread.join();
    }

private:
    std::thread _thread;
    std::function<void()> _stop;
};
