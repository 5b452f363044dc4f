/*
 * Runs tasks one at a time on a dispatcher thread fed by a normal and a low priority queue. A
 * submission puts the task into a Lambda record, queues it under _executorLock and posts
 * _semSignalAction; the dispatcher then repeats takeNextTask, runTask and finishTask until both
 * queues are empty. The lock guards the queues, the record pool, the statistics and the counters,
 * and is not held while a task runs. Submissions are refused before start(), and stop() drops what
 * is still queued. An optional watchdog thread sends probes through the same queue to notice a
 * task that never ends.
 */
#include "TaskExecutor.h"

#include "Log.h"
#include "Platform.h"
#include "TimerQueue.h"
#include "UtilsClock.h"

#include <exception>

namespace
{
    constexpr const char* TAG = "TE";
    constexpr size_t MAX_POOLED_LAMBDAS = 100;
    // How long a hung queue's watchdog lets its line reach the log before it aborts.
    constexpr int WATCHDOG_LINE_FLUSH_MS = 1000;
}

TaskExecutor::TaskExecutor() = default;

TaskExecutor::~TaskExecutor()
{
    stop();
}

// The dispatcher and watchdog threads take the name as they start, so it is set before start().
// Null becomes the empty name.
void TaskExecutor::setName(const char* name)
{
    _name = (name ? name : "");
}

// Does nothing while already running, even if the priority differs. Statistics and function counts
// begin afresh; counters, ops buckets, the depth limit and the submission switch carry over from
// an earlier run.
void TaskExecutor::start(DispatchThreadPriority_t dispatchPriority)
{
    if (_running)
    {
        return;
    }
    _dispatchPriority = dispatchPriority;
    {
        std::lock_guard<std::mutex> g(_executorLock);
        _isExecutingOp = false;
        _stats = Stats_t{};
        _activeLambda = nullptr;
        _functionCounts.clear();
        // Set before the thread exists: the dispatcher tests it first and would end at once if it
        // were still false.
        _running = true;
    }
    _semSignalAction.reset();
    _semReady.reset();
    _semDone.reset();
    _dispatchThread = std::thread(&TaskExecutor::dispatcher, this);
    // Returns once the dispatcher has stored its id and set its name and priority.
    _semReady.wait();
}

// Lets an executing task finish, then drops the queued ones; a submitAndWait caller whose task
// never ran gets false. It waits for the dispatcher to end, so it must be called from another
// thread. Without a started thread only the clean-up is done.
void TaskExecutor::stop()
{
    // Goes first, so that no probe is waiting on a queue that is shutting down.
    stopWatchdog();
    if (_dispatchThread.joinable())
    {
        {
            // Under the lock, so that a submission either lands before the queues are cleared
            // below or sees the executor stopped.
            std::lock_guard<std::mutex> g(_executorLock);
            _running = false;
        }
        _semSignalAction.notify();
        _semDone.wait();
        _dispatchThread.join();
        // The system may reuse the id of a finished thread; left here, it could make submitAndWait
        // refuse an unrelated caller.
        _dispatcherId.store(std::thread::id());
    }
    _running = false;
    clear();

    TimerQueue* tq;
    {
        std::lock_guard<std::mutex> g(_executorLock);
        tq = _tq;
        // submitDelayed tests _running under this same lock, so no new timer queue appears before
        // the next start().
        _tq = nullptr;
    }
    // Outside the lock: a delayed task falling due right now is calling submit().
    delete tq;
}

// Tasks still queued are dropped by stop(); the priority last given to start() is used again.
void TaskExecutor::restart()
{
    stop();
    start(_dispatchPriority);
}

// The caller holds _executorLock, as for the other methods whose names end in Locked.
void TaskExecutor::countSubmitFailureLocked(int flags)
{
    if (flags & QF_LOW_PRIORITY)
    {
        _stats.lowPriorityQueueSubmitFailures++;
    }
    else
    {
        _stats.normalPriorityQueueSubmitFailures++;
    }
}

// Counts accepted tasks by the text of their name, so tasks that share a name share a count; a
// null name counts under the empty one.
void TaskExecutor::countFunctionLocked(const char* name)
{
    if (_trackFunctionCounts)
    {
        _functionCounts[name ? name : ""]++;
    }
}

// Needs the lock. Reuses the record returned last, or allocates one when the pool is empty. It
// moves from fn, so admission has to be settled before the call. The name is kept as a bare
// pointer and must outlive the task, unless the caller then points _n at _ownedName.
TaskExecutor::Lambda* TaskExecutor::createLambda(const char* name, Task& fn, uintptr_t cancellationCtx,
                                                 int opsBucketIndex)
{
    Lambda* l;
    if (!_pool.empty())
    {
        l = _pool.front();
        _pool.pop_front();
    }
    else
    {
        l = new Lambda();
    }
    l->_r = std::move(fn);
    l->_cancellationCtx = cancellationCtx;
    l->_opsBucketIndex = opsBucketIndex;
    l->_blockSemToSignal = nullptr;
    l->_waiter = nullptr;
    l->_n = (name ? name : "?");
    return l;
}

// Needs the lock. With 99 records pooled this one is kept, with 100 it is deleted. The callable
// must already be out of the record, or its captures would live on in the pool.
void TaskExecutor::returnToPool(Lambda* l)
{
    if (_pool.size() < MAX_POOLED_LAMBDAS)
    {
        l->_cancellationCtx = 0;
        l->_blockSemToSignal = nullptr;
        l->_waiter = nullptr;
        _pool.push_front(l);
    }
    else
    {
        delete l;
    }
}

// Retires a record without running it. One with _blockSemToSignal set is the marker of a
// submitAndWait, and dropping it must still release that caller, who would otherwise wait forever.
// The callable moves to the graveyard, which the caller destroys after unlocking.
void TaskExecutor::discardLocked(Lambda* l, Graveyard* graveyard, bool keepRecord)
{
    if (l->_blockSemToSignal != nullptr)
    {
        WaitState* w = l->_waiter;
        if (w->taskRunning)
        {
            // The caller is released when its task returns, not while the task may still use what
            // the caller lent it.
            w->markerGone = true;
        }
        else
        {
            // True when the task had run and only its marker was dropped, false when the task was
            // dropped as well.
            w->completed = w->taskRan;
            w->sem.notify();            // last touch: the caller may return from here on
        }
    }
    graveyard->push_back(std::move(l->_r));
    l->_r = nullptr;
    if (keepRecord)
    {
        returnToPool(l);
    }
    else
    {
        delete l;
    }
}

bool TaskExecutor::submit(const char* name, Task fn, int flags, uintptr_t cancellationCtx, int opsBucketIndex)
{
    return queueTask(name, fn, flags, cancellationCtx, opsBucketIndex, false);
}

std::deque<TaskExecutor::Lambda*>& TaskExecutor::queueFor(int flags)
{
    return (flags & QF_LOW_PRIORITY) ? _lowPriorityQueue : _normalPriorityQueue;
}

// The depth limit applies to each queue by itself and only to submissions that allow dropping.
// With a limit of 10 and 9 queued, one more task fits (10), while two are refused (11). A refusal
// because submissions are disabled is not counted as a failure.
bool TaskExecutor::admitLocked(int flags, size_t count)
{
    if (!_running)
    {
        countSubmitFailureLocked(flags);
        return false;
    }
    if (!_allowSubmissions)
    {
        return false;
    }
    if ((flags & QF_ALLOW_DROP) && _maxDepth != 0 && queueFor(flags).size() + count > _maxDepth)
    {
        countSubmitFailureLocked(flags);
        return false;
    }
    return true;
}

// Moves from fn only on success; after a refusal the caller still owns the task. copyName is for a
// name whose storage may be gone before the task runs.
bool TaskExecutor::queueTask(const char* name, Task& fn, int flags, uintptr_t cancellationCtx, int opsBucketIndex,
                             bool copyName)
{
    {
        std::lock_guard<std::mutex> g(_executorLock);
        if (!admitLocked(flags, 1))
        {
            return false;
        }
        std::deque<Lambda*>& q = queueFor(flags);
        Lambda* l = createLambda(name, fn, cancellationCtx, opsBucketIndex);
        if (copyName)
        {
            l->_ownedName = (name ? name : "");
            l->_n = l->_ownedName.c_str();
        }
        q.insert((flags & QF_AT_FRONT) ? q.begin() : q.end(), l);
        countFunctionLocked(name);
    }
    // Posted after unlocking, so the woken dispatcher does not run straight into a held lock.
    _semSignalAction.notify();
    return true;
}

// Queues the task and behind it a marker that wakes the caller. Both point to w on the caller's
// stack and share the cancellation context, so cancelLambda removes them together while both are
// queued. True means the task ran, even if it threw, because runTask catches exceptions; false
// means it was refused or dropped. Both records go to the back, whatever QF_AT_FRONT says.
bool TaskExecutor::submitAndWait(const char* name, Task fn, int flags, uintptr_t cancellationCtx,
                                 int opsBucketIndex)
{
    if (_dispatcherId.load() == std::this_thread::get_id())
    {
        LOG_E(TAG, "submitAndWait('%s') called on '%s' itself: refused, it would never return",
              name ? name : "?", _name.c_str());
        return false;
    }
    WaitState w;
    {
        std::lock_guard<std::mutex> g(_executorLock);
        // Room is needed for the task and for the marker behind it.
        if (!admitLocked(flags, 2))
        {
            return false;
        }
        std::deque<Lambda*>& q = queueFor(flags);

        Lambda* task = createLambda(name, fn, cancellationCtx, opsBucketIndex);
        task->_waiter = &w;
        q.push_back(task);
        countFunctionLocked(name);

        Task release = [pw = &w] {
            pw->completed = pw->taskRan;
            pw->sem.notify();
        };
        Lambda* marker = createLambda(nullptr, release, cancellationCtx, opsBucketIndex);
        marker->_ownedName = std::string(name ? name : "unknown") + ".submitAndWait";
        marker->_n = marker->_ownedName.c_str();
        // Tells the marker from the task: takeNextTask and finishTask touch the wait state only
        // for a record without it.
        marker->_blockSemToSignal = &w.sem;
        marker->_waiter = &w;
        q.push_back(marker);
        countFunctionLocked(marker->_n);
    }
    _semSignalAction.notify();
    w.sem.wait();
    {
        // Whoever released us may still be walking the queues with w's records in them.
        std::lock_guard<std::mutex> g(_executorLock);
    }
    return w.completed;
}

// Admits all the tasks or none. They go in as one range under one lock, so they keep their order
// even at the front, and the dispatcher is posted once. With a limit of 5, 3 queued and dropping
// allowed, a group of three is refused whole, since 6 exceeds 5.
bool TaskExecutor::submitTogether(std::vector<NamedTask> tasks, int flags)
{
    {
        std::lock_guard<std::mutex> g(_executorLock);
        if (!admitLocked(flags, tasks.size()))
        {
            return false;
        }
        std::vector<Lambda*> made;
        made.reserve(tasks.size());
        for (NamedTask& t : tasks)
        {
            made.push_back(createLambda(t.name, t.fn, 0, INVALID_OPS_BUCKET_INDEX));
            countFunctionLocked(t.name);
        }
        std::deque<Lambda*>& q = queueFor(flags);
        q.insert((flags & QF_AT_FRONT) ? q.begin() : q.end(), made.begin(), made.end());
    }
    _semSignalAction.notify();
    return true;
}

// True means the delay was accepted. Once it is over the task passes through queueTask like any
// other, where a full or stopped queue may still refuse it. The cancellation context takes effect
// from that moment, as cancelLambda looks only at the two queues.
bool TaskExecutor::submitDelayed(const char* name, uint64_t delayMs, Task fn, int flags, uintptr_t cancellationCtx,
                                 int opsBucketIndex)
{
    std::lock_guard<std::mutex> g(_executorLock);
    if (!_running || !_allowSubmissions)
    {
        return false;
    }
    if (_tq == nullptr)
    {
        _tq = new TimerQueue(_name.c_str());
    }
    // The caller's string may be gone when the delay ends. The record later takes a copy of its
    // own, because this closure need not last until the task runs.
    std::string nameCopy(name ? name : "");
    _tq->add(static_cast<int64_t>(delayMs),
             [this, nameCopy, fn = std::move(fn), flags, cancellationCtx, opsBucketIndex](bool aborted) mutable {
                 if (!aborted)
                 {
                     queueTask(nameCopy.c_str(), fn, flags, cancellationCtx, opsBucketIndex, true);
                 }
             });
    return true;
}

// Drops the queued tasks that carry this context and keeps the rest in order. A task already
// executing is not interrupted. Context 0 is matched like any other value, which includes the
// tasks of submitTogether.
void TaskExecutor::cancelLambda(uintptr_t cancellationCtx)
{
    Graveyard graveyard;
    {
        std::lock_guard<std::mutex> g(_executorLock);
        for (std::deque<Lambda*>* q : {&_normalPriorityQueue, &_lowPriorityQueue})
        {
            std::deque<Lambda*> kept;
            for (Lambda* l : *q)
            {
                if (l->_cancellationCtx == cancellationCtx)
                {
                    discardLocked(l, &graveyard, true);
                }
                else
                {
                    kept.push_back(l);
                }
            }
            q->swap(kept);
        }
    }
    // Captures are destroyed without the lock: a destructor may well submit or cancel again.
}

// Empties both queues and frees the pooled records too, unlike reset(). The graveyard is declared
// outside the locked block, so the captures are destroyed after the lock is released.
void TaskExecutor::clear()
{
    Graveyard graveyard;
    {
        std::lock_guard<std::mutex> g(_executorLock);
        for (std::deque<Lambda*>* q : {&_normalPriorityQueue, &_lowPriorityQueue})
        {
            for (Lambda* l : *q)
            {
                discardLocked(l, &graveyard, false);
            }
            q->clear();
        }
        for (Lambda* l : _pool)
        {
            delete l;
        }
        _pool.clear();
    }
}

// Drops what is queued but recycles the records, for an executor that goes on working. An
// executing task is left to finish.
void TaskExecutor::reset()
{
    Graveyard graveyard;
    {
        std::lock_guard<std::mutex> g(_executorLock);
        for (std::deque<Lambda*>* q : {&_lowPriorityQueue, &_normalPriorityQueue})
        {
            for (Lambda* l : *q)
            {
                discardLocked(l, &graveyard, true);
            }
            q->clear();
        }
    }
}

void TaskExecutor::enableSubmissions()
{
    std::lock_guard<std::mutex> g(_executorLock);
    _allowSubmissions = true;
}

// Tasks already queued still run. Delayed ones that fall due while submissions are disabled are
// refused and lost.
void TaskExecutor::disableSubmissions()
{
    std::lock_guard<std::mutex> g(_executorLock);
    _allowSubmissions = false;
}

bool TaskExecutor::getAllowSubmissions()
{
    std::lock_guard<std::mutex> g(_executorLock);
    return _allowSubmissions;
}

// 0 means no limit. Lowering the limit drops nothing that is already queued.
void TaskExecutor::setMaxDepth(size_t maxDepth)
{
    std::lock_guard<std::mutex> g(_executorLock);
    _maxDepth = maxDepth;
}

size_t TaskExecutor::getMaxDepth()
{
    std::lock_guard<std::mutex> g(_executorLock);
    return _maxDepth;
}

// A value out of range is ignored and the old one stays. A running dispatcher picks up the new
// bias when it next takes a low priority task.
void TaskExecutor::setNormalQueueExecutionBias(uint32_t bias)
{
    if (bias < MIN_NORMAL_QUEUE_EXECUTION_BIAS || bias > MAX_NORMAL_QUEUE_EXECUTION_BIAS)
    {
        return;
    }
    std::lock_guard<std::mutex> g(_executorLock);
    _normalQueueExecutionBias = bias;
}

uint32_t TaskExecutor::getNormalQueueExecutionBias()
{
    std::lock_guard<std::mutex> g(_executorLock);
    return _normalQueueExecutionBias;
}

// In whole milliseconds; 0 turns the warning off.
void TaskExecutor::setSlowExecutionThresholdMs(uint64_t ms)
{
    std::lock_guard<std::mutex> g(_executorLock);
    _slowExecutionThresholdMs = ms;
}

uint64_t TaskExecutor::getSlowExecutionThresholdMs()
{
    std::lock_guard<std::mutex> g(_executorLock);
    return _slowExecutionThresholdMs;
}

void TaskExecutor::setTrackFunctionCounts(bool track)
{
    std::lock_guard<std::mutex> g(_executorLock);
    _trackFunctionCounts = track;
}

bool TaskExecutor::getTrackFunctionCounts()
{
    std::lock_guard<std::mutex> g(_executorLock);
    return _trackFunctionCounts;
}

// The depths are those noted when the dispatcher last looked for a task, not the sizes at this
// moment.
void TaskExecutor::getStats(Stats_t* stats)
{
    if (stats == nullptr)
    {
        return;
    }
    std::lock_guard<std::mutex> g(_executorLock);
    *stats = _stats;
}

// Replaces the buckets, so earlier counts are lost; 0 removes them. A queued task whose index no
// longer fits still runs and counts only in the overall statistics.
void TaskExecutor::allocateOpsBuckets(size_t numberOfBuckets)
{
    std::lock_guard<std::mutex> g(_executorLock);
    _opsBuckets.reset();
    _opsBucketCount = 0;
    if (numberOfBuckets > 0)
    {
        _opsBuckets.reset(new Ops_t[numberOfBuckets]());
        _opsBucketCount = numberOfBuckets;
    }
}

// An index outside the allocated range gives zeros rather than an error.
void TaskExecutor::getOpsBucket(int index, Ops_t* ops)
{
    if (ops == nullptr)
    {
        return;
    }
    std::lock_guard<std::mutex> g(_executorLock);
    if (index >= 0 && static_cast<size_t>(index) < _opsBucketCount)
    {
        *ops = _opsBuckets[index];
    }
    else
    {
        *ops = Ops_t{};
    }
}

void TaskExecutor::clearCounters()
{
    std::lock_guard<std::mutex> g(_executorLock);
    _counters.clear();
}

void TaskExecutor::setCounter(uint32_t id, int64_t value)
{
    std::lock_guard<std::mutex> g(_executorLock);
    _counters[id] = value;
}

// An id not set before starts from 0.
void TaskExecutor::addToCounter(uint32_t id, int64_t value)
{
    std::lock_guard<std::mutex> g(_executorLock);
    _counters[id] += value;
}

int64_t TaskExecutor::getCounter(uint32_t id)
{
    std::lock_guard<std::mutex> g(_executorLock);
    // Looked up with find, so that asking for an unknown id does not create it.
    auto it = _counters.find(id);
    return it == _counters.end() ? 0 : it->second;
}

// Gives a copy, since the record may be recycled under another name once the lock is released.
// Empty when nothing is executing.
std::string TaskExecutor::getNameOfActiveLambda()
{
    std::lock_guard<std::mutex> g(_executorLock);
    return _activeLambda ? std::string(_activeLambda->_n) : std::string();
}

bool TaskExecutor::hasPendingTasks()
{
    std::lock_guard<std::mutex> g(_executorLock);
    return !_normalPriorityQueue.empty() || !_lowPriorityQueue.empty();
}

bool TaskExecutor::hasOpExecuting()
{
    std::lock_guard<std::mutex> g(_executorLock);
    return _isExecutingOp;
}

// Looks at everything under one lock. Asking hasOpExecuting() and then hasPendingTasks() could
// miss a task taken from its queue between the two calls.
bool TaskExecutor::isIdle()
{
    std::lock_guard<std::mutex> g(_executorLock);
    return !_isExecutingOp && _normalPriorityQueue.empty() && _lowPriorityQueue.empty();
}

void TaskExecutor::logLines(const std::vector<std::string>& lines)
{
    // Logged after the executor lock is released: the logger's own queue is an executor too.
    for (const auto& line : lines)
    {
        LOG_I(TAG, "%s", line.c_str());
    }
}

// The text is built under the lock, because the names belong to records that may be recycled once
// it is released.
void TaskExecutor::dumpQueue()
{
    const std::string rule(63, '-');
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> g(_executorLock);
        lines.push_back(rule);
        lines.push_back("Dumping Queue: " + _name);
        lines.push_back(rule);
        lines.push_back(std::string("Active Lambda: ") + (_activeLambda ? _activeLambda->_n : "(none)"));
        lines.push_back("Normal Priority Queue");
        for (Lambda* l : _normalPriorityQueue)
        {
            lines.push_back(std::string("    ") + l->_n);
        }
        lines.push_back("Low Priority Queue");
        for (Lambda* l : _lowPriorityQueue)
        {
            lines.push_back(std::string("    ") + l->_n);
        }
        lines.push_back(rule);
    }
    logLines(lines);
}

void TaskExecutor::dumpFunctionCounts()
{
    const std::string rule(63, '-');
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> g(_executorLock);
        lines.push_back(rule);
        lines.push_back("Dumping Function Counts: " + _name);
        lines.push_back(rule);
        for (const auto& fc : _functionCounts)
        {
            // Names shorter than 32 characters are padded on the left; a line too long for the
            // buffer is cut.
            char buf[512];
            snprintf(buf, sizeof(buf), "    %32s: %llu", fc.first.c_str(), static_cast<unsigned long long>(fc.second));
            lines.push_back(buf);
        }
        lines.push_back(rule);
    }
    logLines(lines);
}

// Sleeps on _semSignalAction, then runs tasks until both queues are empty, so one wake-up can
// serve many submissions. _running is tested between tasks: after stop() no further task is taken,
// and the rest is left for clear().
void TaskExecutor::dispatcher()
{
    _dispatcherId.store(std::this_thread::get_id());
    PlatformMarkLibraryThread();
    PlatformSetThreadName(_name.c_str());
    if (_dispatchPriority == DT_HIGHEST)
    {
        Utils::moveCurrentThreadToHighestPriority();
    }
    _semReady.notify();

    uint32_t countdown;
    {
        std::lock_guard<std::mutex> g(_executorLock);
        countdown = _normalQueueExecutionBias;
    }
    // Starts at 0 together with the count that start() cleared, so the average covers exactly this
    // run.
    uint64_t totalExecNanos = 0;

    while (_running)
    {
        _semSignalAction.wait();
        {
            std::lock_guard<std::mutex> g(_executorLock);
            _stats.wakeups++;
        }

        bool firstPass = true;
        while (_running)
        {
            Task fn;
            Lambda* l = takeNextTask(countdown, firstPass, fn);
            if (l == nullptr)
            {
                break;
            }
            firstPass = false;
            const uint64_t elapsed = runTask(l, fn);
            finishTask(l, elapsed, totalExecNanos);
        }
    }
    _semDone.notify();
}

// Picks the next task, preferring the normal queue but letting a low priority task through once
// countdown reaches 0. With a bias of 3 and both queues full, a low priority task is followed by
// three normal ones, then the next low one. Normal tasks run while the low queue is empty use up
// the countdown too, so a low priority task arriving after a long normal stretch goes next.
TaskExecutor::Lambda* TaskExecutor::takeNextTask(uint32_t& countdown, bool firstPass, Task& fn)
{
    std::lock_guard<std::mutex> g(_executorLock);
    // Noted before the removal, so the depth includes the task about to be taken.
    _stats.normalPriorityDepth = _normalPriorityQueue.size();
    _stats.lowPriorityDepth = _lowPriorityQueue.size();
    if (_stats.normalPriorityDepth > _stats.normalPriorityMaxDepth)
    {
        _stats.normalPriorityMaxDepth = _stats.normalPriorityDepth;
    }
    if (_stats.lowPriorityDepth > _stats.lowPriorityMaxDepth)
    {
        _stats.lowPriorityMaxDepth = _stats.lowPriorityDepth;
    }
    if (_normalPriorityQueue.empty() && _lowPriorityQueue.empty())
    {
        // Each drain ends by finding the queues empty; only a wake-up that finds them empty at the
        // first look is spurious.
        if (firstPass)
        {
            _stats.spuriousWakeups++;
        }
        return nullptr;
    }

    Lambda* l;
    if (_lowPriorityQueue.empty())
    {
        l = _normalPriorityQueue.front();
        _normalPriorityQueue.pop_front();
        if (countdown > 0)
        {
            countdown--;
        }
    }
    else if (!_normalPriorityQueue.empty() && countdown > 0)
    {
        l = _normalPriorityQueue.front();
        _normalPriorityQueue.pop_front();
        countdown--;
    }
    else
    {
        l = _lowPriorityQueue.front();
        _lowPriorityQueue.pop_front();
        countdown = _normalQueueExecutionBias;
    }

    _stats.ops.opsExecuted++;
    if (l->_opsBucketIndex >= 0 && static_cast<size_t>(l->_opsBucketIndex) < _opsBucketCount)
    {
        _opsBuckets[l->_opsBucketIndex].opsExecuted++;
    }
    _activeLambda = l;
    _isExecutingOp = true;
    // If the marker is dropped while this task runs, discardLocked sees the flag and leaves it to
    // finishTask to release the caller.
    if (l->_waiter != nullptr && l->_blockSemToSignal == nullptr)
    {
        l->_waiter->taskRunning = true;
    }
    // Taken out of the record so that runTask can destroy the callable without the lock.
    fn = std::move(l->_r);
    l->_r = nullptr;
    return l;
}

// An exception ends only the task that threw it: it is logged and the dispatcher goes on. The time
// is taken before the captures are destroyed, so slow destructors do not count. The captures are
// gone before finishTask or the marker releases a waiting caller, whose objects they may refer to.
uint64_t TaskExecutor::runTask(const Lambda* l, Task& fn)
{
    uint64_t t0 = Utils::getTickNanos();
    try
    {
        fn();
    }
    catch (const std::exception& ex)
    {
        LOG_E(TAG, "task '%s' on '%s' threw: %s", l->_n, _name.c_str(), ex.what());
    }
    catch (...)
    {
        LOG_E(TAG, "task '%s' on '%s' threw an unknown exception", l->_n, _name.c_str());
    }
    uint64_t elapsed = Utils::getTickNanos() - t0;
    // Captures go here, without the lock: their destructors may submit or cancel.
    fn = nullptr;
    return elapsed;
}

// Books the time, releases a submitAndWait caller whose marker was dropped, and recycles the
// record. The slow warning waits until the lock is released. With a threshold of 100, a task of
// 130 ms is reported as 30 ms over.
void TaskExecutor::finishTask(Lambda* l, uint64_t elapsed, uint64_t& totalExecNanos)
{
    std::string slowName;
    uint64_t elapsedMs = elapsed / 1000000;
    uint64_t threshold;
    {
        std::lock_guard<std::mutex> g(_executorLock);
        _isExecutingOp = false;
        Ops_t& ops = _stats.ops;
        // The minimum starts at 0, which no time could undercut, so the first task sets it.
        // takeNextTask has already counted this task, so the count is at least 1 and can be
        // divided by below.
        if (ops.opsExecuted == 1 || elapsed < ops.minExecTimeNanos)
        {
            ops.minExecTimeNanos = elapsed;
        }
        if (elapsed > ops.maxExecTimeNanos)
        {
            ops.maxExecTimeNanos = elapsed;
        }
        totalExecNanos += elapsed;
        ops.avgExecTimeNanos = totalExecNanos / ops.opsExecuted;

        threshold = _slowExecutionThresholdMs;
        if (threshold != 0 && elapsedMs >= threshold)
        {
            // Copied now: after returnToPool the record may be renamed or deleted.
            slowName = l->_n;
        }

        if (l->_waiter != nullptr && l->_blockSemToSignal == nullptr)
        {
            WaitState* w = l->_waiter;
            w->taskRunning = false;
            w->taskRan = true;
            // No marker is left to wake the caller, so it happens here, after the task has
            // returned.
            if (w->markerGone)
            {
                w->completed = true;
                w->sem.notify();
            }
        }
        returnToPool(l);
        _activeLambda = nullptr;
    }

    if (threshold != 0 && elapsedMs >= threshold)
    {
        LOG_W(TAG, "execution of '%s' for %llums exceeded slow execution threshold of %llums by %llums",
              slowName.c_str(), static_cast<unsigned long long>(elapsedMs),
              static_cast<unsigned long long>(threshold), static_cast<unsigned long long>(elapsedMs - threshold));
    }
}

// Null keeps the settings already stored. While a watchdog is running the call does nothing, so
// new settings need stopWatchdog() first.
void TaskExecutor::startWatchdog(const WatchdogSettings_t* configuration)
{
    if (_watchdogRunning)
    {
        return;
    }
    if (configuration != nullptr)
    {
        _watchdogConfiguration = *configuration;
    }
    auto& cfg = _watchdogConfiguration;
    // Detection is raised to at least 2000 ms and the interval to at least twice the detection
    // time. Settings of 500 and 3000 become 2000 and 4000.
    if (cfg.hangDetectionMs <= 1999)
    {
        cfg.hangDetectionMs = 2000;
    }
    if (cfg.intervalMs <= cfg.hangDetectionMs * 2)
    {
        cfg.intervalMs = cfg.hangDetectionMs * 2;
        LOG_W(TAG, "watchdog('%s') configured poorly, changing to interval of %dms with detection of %dms",
              _name.c_str(), cfg.intervalMs, cfg.hangDetectionMs);
    }
    _watchdogRunning = true;
    _watchdogWakeupSem.reset();
    _watchdogThread = std::thread(&TaskExecutor::watchdog, this);
    _watchdogEnabled = true;
}

// Can be called when no watchdog was started. The exchange lets only the call that ends the run
// post the wake-up, which cuts short whichever wait the thread is in.
void TaskExecutor::stopWatchdog()
{
    _watchdogEnabled = false;
    if (_watchdogRunning.exchange(false))
    {
        _watchdogWakeupSem.notify();
    }
    if (_watchdogThread.joinable())
    {
        _watchdogThread.join();
    }
}

// Pauses or resumes the probing while the thread lives on; startWatchdog switches it on again.
void TaskExecutor::enableWatchdog(bool enable)
{
    _watchdogEnabled = enable;
}

// Once per interval a tiny probe task is put at the front of the normal queue. If the dispatcher
// does not run it within the detection time, the active task is reported as hung. The first probe
// comes one full interval after the start.
void TaskExecutor::watchdog()
{
    const std::string threadName = _name + "-WD";
    PlatformMarkLibraryThread();
    PlatformSetThreadName(threadName.c_str());
    const int intervalMs = _watchdogConfiguration.intervalMs;
    const uint64_t hangDetectionMs = static_cast<uint64_t>(_watchdogConfiguration.hangDetectionMs);
    const bool abortOnHang = _watchdogConfiguration.abortOnHang;
    LOG_D(TAG, "starting watchdog('%s')", _name.c_str());

    while (_watchdogRunning)
    {
        _watchdogWakeupSem.waitFor(intervalMs);
        if (!_watchdogRunning)
        {
            break;
        }
        if (!_watchdogEnabled)
        {
            LOG_W(TAG, "watchdog('%s') is currently disabled", _name.c_str());
            continue;
        }

        // Cleared before the probe is queued; the other way round, a quick answer could be wiped
        // out and taken for a hang.
        _watchdogSig = false;
        if (!submit("watchdogThread", [this] { _watchdogSig = true; }, QF_AT_FRONT, 0, INVALID_OPS_BUCKET_INDEX))
        {
            // Submissions are closed (an orderly stop under way) or the queue is stopped: a probe
            // that was never queued cannot tell a hang from a pause.
            LOG_D(TAG, "watchdog('%s') probe not queued, skipping this interval", _name.c_str());
            continue;
        }
        uint64_t started = Utils::getTickMs();
        for (;;)
        {
            // The probe only sets a flag and posts nothing, so the flag is polled every 100 ms; a
            // stop ends the wait early.
            _watchdogWakeupSem.waitFor(100);
            if (!_watchdogRunning || _watchdogSig)
            {
                break;
            }
            if (Utils::getTickMs() - started >= hangDetectionMs)
            {
                // When a task is stuck, these depths date from the moment it was taken, with
                // itself included.
                Stats_t stats;
                getStats(&stats);
                std::string active = getNameOfActiveLambda();
                LOG_F(TAG, "watchdog('%s') detected hang - depth=%llu, ops=%llu, activeOpName='%s'!",
                      _name.c_str(),
                      static_cast<unsigned long long>(stats.lowPriorityDepth + stats.normalPriorityDepth),
                      static_cast<unsigned long long>(stats.ops.opsExecuted), active.c_str());
                if (abortOnHang)
                {
                    // The line says why the process ends: it is written before it does.
                    if (g_logger != nullptr)
                    {
                        g_logger->flush(WATCHDOG_LINE_FLUSH_MS);
                    }
                    PlatformAbort();
                }
                // Without abort the hang is reported once per round; if it lasts, the next
                // interval probes and reports again.
                break;
            }
        }
    }

    LOG_D(TAG, "watchdog('%s') stopped", _name.c_str());
}
