#pragma once

#include "SonvekSemaphore.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TimerQueue;

// A named work queue served by exactly one dispatcher thread. Tasks of one executor never run
// concurrently: first in, first out within each of the two queues, with the normal queue favoured
// over the low-priority one by the execution bias.
class TaskExecutor
{
public:
    static constexpr int QF_NORMAL_PRIORITY = 0;
    static constexpr int QF_LOW_PRIORITY = 1;
    static constexpr int QF_ALLOW_DROP = 2;
    static constexpr int QF_AT_FRONT = 4;
    static constexpr size_t DEFAULT_MAX_DEPTH = 512;
    static constexpr int INVALID_OPS_BUCKET_INDEX = -1;
    static constexpr uint32_t DEFAULT_NORMAL_QUEUE_EXECUTION_BIAS = 50;
    static constexpr uint32_t MIN_NORMAL_QUEUE_EXECUTION_BIAS = 2;
    static constexpr uint32_t MAX_NORMAL_QUEUE_EXECUTION_BIAS = 999;
    static constexpr uint32_t EVEN_BALANCED_NORMAL_QUEUE_EXECUTION_BIAS = 2;
    static constexpr uint32_t SLIGHT_NORMAL_QUEUE_EXECUTION_BIAS = 4;
    static constexpr uint32_t MODERATE_NORMAL_QUEUE_EXECUTION_BIAS = 50;
    static constexpr uint32_t AGGRESSIVE_NORMAL_QUEUE_EXECUTION_BIAS = 999;

    typedef enum _DispatchThreadPriority_t
    {
        DT_NORMAL = 0,
        DT_HIGH = 1,
        DT_HIGHER = 2,
        DT_HIGHEST = 3
    } DispatchThreadPriority_t;

    typedef struct _Ops_t
    {
        uint64_t opsExecuted;
        uint64_t minExecTimeNanos;
        uint64_t maxExecTimeNanos;
        uint64_t avgExecTimeNanos;
    } Ops_t;

    typedef struct _Stats_t
    {
        uint64_t lowPriorityDepth;
        uint64_t lowPriorityMaxDepth;
        uint64_t normalPriorityDepth;
        uint64_t normalPriorityMaxDepth;
        uint64_t wakeups;
        uint64_t spuriousWakeups;
        uint64_t lowPriorityQueueSubmitFailures;
        uint64_t normalPriorityQueueSubmitFailures;
        Ops_t ops;
    } Stats_t;

    typedef std::function<void()> Task;

    TaskExecutor();
    virtual ~TaskExecutor();

    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;

    void setName(const char* name);
    const std::string& getName() const { return _name; }
    void start(DispatchThreadPriority_t dispatchPriority);
    void stop();
    void restart();

    // The name must stay readable while the task is queued or running (null shows as "?").
    // Every submission returns false when the task was not queued, so the caller can release what
    // it handed over.
    bool submit(const char* name, Task fn, int flags = QF_NORMAL_PRIORITY, uintptr_t cancellationCtx = 0,
                int opsBucketIndex = INVALID_OPS_BUCKET_INDEX);
    // Blocks until the task has run (true) or has been discarded or cancelled without running
    // (false). Called from this executor's own dispatcher it would wait for itself: it then queues
    // nothing, logs an error and answers false.
    bool submitAndWait(const char* name, Task fn, int flags = QF_NORMAL_PRIORITY, uintptr_t cancellationCtx = 0,
                       int opsBucketIndex = INVALID_OPS_BUCKET_INDEX);
    struct NamedTask
    {
        const char* name;       // kept readable as for submit()
        Task fn;
    };
    // Queues the tasks one behind the other in one step, all or none (false: none was queued, as
    // submit() refuses, a droppable sequence also when the queue has no room for all of it). The
    // dispatcher begins the first only once the last is queued, so what the first posts comes after
    // all of them, however the submitting thread is scheduled.
    bool submitTogether(std::vector<NamedTask> tasks, int flags = QF_NORMAL_PRIORITY);
    // The task is handed to submit() delayMs after the call; stop() drops it silently before that.
    bool submitDelayed(const char* name, uint64_t delayMs, Task fn, int flags = QF_NORMAL_PRIORITY,
                       uintptr_t cancellationCtx = 0, int opsBucketIndex = INVALID_OPS_BUCKET_INDEX);

    void cancelLambda(uintptr_t cancellationCtx);
    void clear();
    void reset();

    void enableSubmissions();
    void disableSubmissions();
    bool getAllowSubmissions();

    void setMaxDepth(size_t maxDepth);
    size_t getMaxDepth();
    void setNormalQueueExecutionBias(uint32_t bias);
    uint32_t getNormalQueueExecutionBias();
    void setSlowExecutionThresholdMs(uint64_t ms);
    uint64_t getSlowExecutionThresholdMs();
    void setTrackFunctionCounts(bool track);
    bool getTrackFunctionCounts();

    void getStats(Stats_t* stats);
    void allocateOpsBuckets(size_t numberOfBuckets);
    void getOpsBucket(int index, Ops_t* ops);
    void clearCounters();
    void setCounter(uint32_t id, int64_t value);
    void addToCounter(uint32_t id, int64_t value);
    int64_t getCounter(uint32_t id);

    std::string getNameOfActiveLambda();
    bool hasPendingTasks();
    bool hasOpExecuting();
    bool isIdle();
    bool getIsRunning() const { return _running.load(); }
    // True on this executor's dispatcher thread: what a part that runs on one queue asserts at its
    // entry points (SV_ASSERT_ON_QUEUE).
    bool isCurrentThread() const { return _dispatcherId.load() == std::this_thread::get_id(); }

    void dumpQueue();
    void dumpFunctionCounts();

    // What the watchdog runs with, as plain values. The configuration documents that carry
    // watchdog settings have the same five members and are taken as they are by the overload
    // below, so this layer needs nothing of the configuration library.
    struct WatchdogSettings_t
    {
        bool enabled = true;
        int32_t intervalMs = 5000;
        int32_t hangDetectionMs = 2000;
        bool abortOnHang = true;
        int32_t slowExecutionThresholdMs = 100;
    };

    // The watchdog probes the dispatcher from a thread of its own ("<name>-WD"). The settings'
    // own `enabled` is not consulted: whoever starts the watchdog has decided that. Null keeps
    // the settings of the previous start (the defaults at first).
    void startWatchdog(const WatchdogSettings_t* configuration);
    template <typename Settings>
    void startWatchdog(const Settings* configuration)
    {
        if (configuration == nullptr)
        {
            startWatchdog(static_cast<const WatchdogSettings_t*>(nullptr));
            return;
        }
        WatchdogSettings_t s;
        s.enabled = configuration->enabled;
        s.intervalMs = configuration->intervalMs;
        s.hangDetectionMs = configuration->hangDetectionMs;
        s.abortOnHang = configuration->abortOnHang;
        s.slowExecutionThresholdMs = configuration->slowExecutionThresholdMs;
        startWatchdog(&s);
    }
    void stopWatchdog();
    void enableWatchdog(bool enable);
    bool isWatchdogEnabled() const { return _watchdogEnabled.load(); }

private:
    // What a submitAndWait caller is told; lives on the caller's stack and is touched under
    // _executorLock, except by the marker that releases the caller.
    struct WaitState
    {
        SonvekSemaphore sem;
        bool taskRunning = false;
        bool taskRan = false;
        bool markerGone = false;        // discarded while its task was running
        bool completed = false;         // what submitAndWait returns
    };

    class Lambda
    {
    public:
        Task _r;
        uintptr_t _cancellationCtx = 0;
        SonvekSemaphore* _blockSemToSignal = nullptr;   // set on the marker of a submitAndWait
        const char* _n = "?";
        int _opsBucketIndex = INVALID_OPS_BUCKET_INDEX;
        WaitState* _waiter = nullptr;   // on both the task and the marker of a submitAndWait
        std::string _ownedName;         // backs _n when the submitter's name cannot be kept
    };

    typedef std::vector<Task> Graveyard;

    bool queueTask(const char* name, Task& fn, int flags, uintptr_t cancellationCtx, int opsBucketIndex,
                   bool copyName);
    // Whether count more tasks may enter the queue the flags choose (a refusal that counts is
    // counted), and that queue. Under _executorLock.
    bool admitLocked(int flags, size_t count);
    std::deque<Lambda*>& queueFor(int flags);
    Lambda* createLambda(const char* name, Task& fn, uintptr_t cancellationCtx, int opsBucketIndex);
    void returnToPool(Lambda* l);
    void discardLocked(Lambda* l, Graveyard* graveyard, bool keepRecord);
    void countSubmitFailureLocked(int flags);
    void countFunctionLocked(const char* name);
    void dispatcher();
    // The dispatcher's steps: the next task by priority and bias (null when both queues are
    // empty), running it outside the lock, and its accounting afterwards.
    Lambda* takeNextTask(uint32_t& countdown, bool firstPass, Task& fn);
    uint64_t runTask(const Lambda* l, Task& fn);
    void finishTask(Lambda* l, uint64_t elapsed, uint64_t& totalExecNanos);
    void logLines(const std::vector<std::string>& lines);
    void watchdog();

    DispatchThreadPriority_t _dispatchPriority = DT_NORMAL;

    // Written by startWatchdog before the watchdog thread starts; read by that thread only.
    WatchdogSettings_t _watchdogConfiguration;
    std::atomic<bool> _watchdogEnabled{false};  // the settings' `enabled`, switched from any thread
    std::atomic<bool> _watchdogRunning{false};
    std::atomic<bool> _watchdogSig{false};      // set by the probe task
    std::thread _watchdogThread;
    SonvekSemaphore _watchdogWakeupSem;

    std::atomic<bool> _running{false};
    std::mutex _executorLock;           // guards everything below but the thread, the semaphores and _name
    Stats_t _stats{};
    std::unique_ptr<Ops_t[]> _opsBuckets;
    size_t _opsBucketCount = 0;
    std::deque<Lambda*> _normalPriorityQueue;     // owned records
    std::deque<Lambda*> _lowPriorityQueue;        // owned records
    std::deque<Lambda*> _pool;                    // owned idle records, at most 100
    std::map<uint32_t, int64_t> _counters;
    std::thread _dispatchThread;
    std::atomic<std::thread::id> _dispatcherId{};   // the running dispatcher's thread, for submitAndWait
    SonvekSemaphore _semSignalAction;
    SonvekSemaphore _semReady;
    SonvekSemaphore _semDone;
    size_t _maxDepth = DEFAULT_MAX_DEPTH;
    std::string _name;
    bool _allowSubmissions = true;
    bool _isExecutingOp = false;
    Lambda* _activeLambda = nullptr;              // borrowed from a queue while it runs
    bool _trackFunctionCounts = false;
    std::map<std::string, uint64_t> _functionCounts;
    uint32_t _normalQueueExecutionBias = DEFAULT_NORMAL_QUEUE_EXECUTION_BIAS;
    uint64_t _slowExecutionThresholdMs = 0;
    TimerQueue* _tq = nullptr;                    // owned: created by submitDelayed, deleted in stop()
};
