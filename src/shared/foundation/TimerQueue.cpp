/*
 * Keeps handlers in a heap ordered by due time and runs them on one thread. add pushes an item and
 * signals the semaphore; the thread waits for that signal or for the earliest deadline, then runs
 * whatever is due with the lock released. Destruction makes the pending items due at once, marks
 * them aborted and queues a last item that ends the loop.
 */
#include "TimerQueue.h"

#include "Platform.h"

#include <algorithm>

namespace
{
    // Heap order: the earliest end on top.
    bool laterThan(const TimerQueue::WorkItem& a, const TimerQueue::WorkItem& b)
    {
        // The standard heap functions keep the greatest element in front, so the comparison is
        // reversed to bring up the smallest end.
        return a.end > b.end;
    }
}

void TimerQueue::TQSem::notify()
{
    std::lock_guard<std::mutex> g(_mtx);
    _count++;
    _cv.notify_one();
}

void TimerQueue::TQSem::wait()
{
    std::unique_lock<std::mutex> g(_mtx);
    // The count remembers a notify that came before the wait, and the predicate absorbs spurious
    // wake-ups.
    _cv.wait(g, [this] { return _count > 0; });
    _count--;
}

void TimerQueue::TQSem::waitUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> g(_mtx);
    if (_cv.wait_until(g, deadline, [this] { return _count > 0; }))
    {
        _count--;
    }
}

TimerQueue::TimerQueue(const char* name) : _name(name ? name : "")
{
    // Started here rather than in the initialiser list: the thread uses members declared after it.
    _th = std::thread(&TimerQueue::run, this);
}

TimerQueue::~TimerQueue()
{
    {
        std::lock_guard<std::mutex> g(_mtx);
        for (auto& item : _items)
        {
            if (item.id != 0)
            {
                // The clock's epoch sorts ahead of the finishing item added below, so the aborted
                // handlers run before the loop is told to end.
                item.end = std::chrono::steady_clock::time_point();
                item.id = 0;
            }
        }
        std::make_heap(_items.begin(), _items.end(), laterThan);
    }
    _checkWork.notify();
    // The flag is set by a handler on the queue thread itself, which is why it needs no lock.
    add(0, [this](bool) { _finish = true; });
    _th.join();
    std::lock_guard<std::mutex> g(_mtx);
    _items.clear();
}

uint64_t TimerQueue::add(int64_t milliseconds, Handler handler)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(milliseconds * 1000000);
    uint64_t id;
    {
        std::lock_guard<std::mutex> g(_mtx);
        // Ids start at 1, leaving 0 as the mark of an aborted item.
        id = ++_idCounter;
        _items.push_back(WorkItem{end, id, std::move(handler)});
        std::push_heap(_items.begin(), _items.end(), laterThan);
    }
    _checkWork.notify();
    return id;
}

void TimerQueue::run()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName(_name.c_str());
    while (!_finish)
    {
        std::chrono::steady_clock::time_point deadline;
        if (calcWaitTime(&deadline))
        {
            _checkWork.waitUntil(deadline);
        }
        else
        {
            _checkWork.wait();
        }
        checkWork();
    }
}

// Returns false when nothing is queued, so that the thread waits without a deadline. The deadline
// is copied out because the wait happens without _mtx; an earlier item added meanwhile ends that
// wait through its notify.
bool TimerQueue::calcWaitTime(std::chrono::steady_clock::time_point* deadline)
{
    std::lock_guard<std::mutex> g(_mtx);
    // An item with an empty handler has nothing to run, so it is dropped rather than waited for.
    while (!_items.empty() && !_items.front().handler)
    {
        std::pop_heap(_items.begin(), _items.end(), laterThan);
        _items.pop_back();
    }
    if (_items.empty())
    {
        return false;
    }
    *deadline = _items.front().end;
    return true;
}

void TimerQueue::checkWork()
{
    std::unique_lock<std::mutex> g(_mtx);
    // The clock is read again each round, so an item that falls due while a handler runs is served
    // in the same call.
    while (!_items.empty() && _items.front().end <= std::chrono::steady_clock::now())
    {
        std::pop_heap(_items.begin(), _items.end(), laterThan);
        WorkItem item = std::move(_items.back());
        _items.pop_back();
        // Handlers may call add, which takes this mutex. The item was moved out first because add
        // can reallocate the vector.
        g.unlock();
        if (item.handler)
        {
            item.handler(item.id == 0);
        }
        // Dropped before the lock is taken again: what the handler holds may itself add work.
        item.handler = nullptr;
        g.lock();
    }
}
