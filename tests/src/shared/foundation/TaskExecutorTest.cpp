#include "CapturingLogger.h"
#include "Eventually.h"
#include "SonvekSemaphore.h"
#include "TaskExecutor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
    // Holds the dispatcher inside one task until released, so a test can arrange the queues.
    class Gate
    {
    public:
        explicit Gate(TaskExecutor& te, int flags = TaskExecutor::QF_NORMAL_PRIORITY) : _te(te)
        {
            EXPECT_TRUE(_te.submit("gate", [open = _open] { open->wait(); }, flags));
            EXPECT_TRUE(eventually([this] { return _te.getNameOfActiveLambda() == "gate"; }));
        }
        ~Gate() { release(); }
        void release() { _open->notify(); }

    private:
        TaskExecutor& _te;
        std::shared_ptr<SonvekSemaphore> _open = std::make_shared<SonvekSemaphore>();  // outlives the gate task
    };

    // Returns once everything queued before the call has run: a wait behind each queue's tail.
    void drain(TaskExecutor& te)
    {
        ASSERT_TRUE(te.submitAndWait("drain", [] {}));
        ASSERT_TRUE(te.submitAndWait("drain", [] {}, TaskExecutor::QF_LOW_PRIORITY));
    }

    class TaskExecutorTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            _te.setName("testQ");
            _te.start(TaskExecutor::DT_NORMAL);
        }

        CapturingLogger _log;
        TaskExecutor _te;
        std::vector<std::string> _order;     // written by the dispatcher only

        TaskExecutor::Task record(const std::string& what)
        {
            return [this, what] { _order.push_back(what); };
        }
    };
}

TEST_F(TaskExecutorTest, BiasInterleavesNormalAndLowQueues)
{
    struct Case
    {
        const char* name;
        int warmupNormalTasks;          // run before the gate: they wear the countdown down
        int gateFlags;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // A low gate resets the countdown to the bias.
        {"both queues loaded", 0, TaskExecutor::QF_LOW_PRIORITY, {"N1", "N2", "L1", "N3", "N4", "L2"}},
        // Normal-only work brings the countdown to 0: the first low task runs at the next pick.
        {"countdown exhausted", 3, TaskExecutor::QF_NORMAL_PRIORITY, {"L1", "N1", "N2", "L2", "N3", "N4"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        _te.setNormalQueueExecutionBias(2);
        _te.restart();
        for (int i = 0; i < c.warmupNormalTasks; i++)
        {
            ASSERT_TRUE(_te.submitAndWait("warmup", [] {}));
        }
        _order.clear();
        {
            Gate gate(_te, c.gateFlags);
            for (int i = 1; i <= 4; i++)
            {
                _te.submit("n", record("N" + std::to_string(i)));
            }
            _te.submit("l", record("L1"), TaskExecutor::QF_LOW_PRIORITY);
            _te.submit("l", record("L2"), TaskExecutor::QF_LOW_PRIORITY);
        }
        drain(_te);
        EXPECT_EQ(c.expected, _order);
    }
}

TEST_F(TaskExecutorTest, BiasOutsideRangeIsIgnored)
{
    for (uint32_t bias : {1u, 1000u, 0u})
    {
        _te.setNormalQueueExecutionBias(bias);
        EXPECT_EQ(TaskExecutor::DEFAULT_NORMAL_QUEUE_EXECUTION_BIAS, _te.getNormalQueueExecutionBias());
    }
    for (uint32_t bias : {2u, 999u})
    {
        _te.setNormalQueueExecutionBias(bias);
        EXPECT_EQ(bias, _te.getNormalQueueExecutionBias());
    }
}

TEST_F(TaskExecutorTest, FrontSubmissionsRunNewestFirstAheadOfOlderTasks)
{
    {
        Gate gate(_te);
        _te.submit("a", record("A"));
        _te.submit("b", record("B"));
        _te.submit("f1", record("F1"), TaskExecutor::QF_AT_FRONT);
        _te.submit("f2", record("F2"), TaskExecutor::QF_AT_FRONT);
        _te.submit("lowFront", record("LF"), TaskExecutor::QF_LOW_PRIORITY | TaskExecutor::QF_AT_FRONT);
        _te.submit("low", record("L"), TaskExecutor::QF_LOW_PRIORITY);
    }
    drain(_te);
    EXPECT_EQ((std::vector<std::string>{"F2", "F1", "A", "B", "LF", "L"}), _order);
}

// Tasks queued together keep their order, at the front as well, and what the first of them posts
// comes after the last: the dispatcher never begins a sequence that is not whole.
TEST_F(TaskExecutorTest, TasksQueuedTogetherKeepTheirOrderAheadOfWhatTheyPost)
{
    using TE = TaskExecutor;
    auto first = [this] {
        _order.push_back("first");
        _te.submit("posted", record("posted"));
    };
    EXPECT_TRUE(_te.submitTogether({{"first", first}, {"second", record("second")}}));
    drain(_te);
    EXPECT_EQ((std::vector<std::string>{"first", "second", "posted"}), _order);

    _order.clear();
    {
        Gate gate(_te);
        _te.submit("older", record("older"));
        EXPECT_TRUE(_te.submitTogether({{"f1", record("f1")}, {"f2", record("f2")}}, TE::QF_AT_FRONT));
        EXPECT_TRUE(_te.submitTogether({{"l1", record("l1")}, {"l2", record("l2")}}, TE::QF_LOW_PRIORITY));
    }
    drain(_te);
    EXPECT_EQ((std::vector<std::string>{"f1", "f2", "older", "l1", "l2"}), _order);
}

TEST_F(TaskExecutorTest, SubmitAndWaitReturnsAfterTheTaskRan)
{
    int value = 0;
    std::thread::id ranOn;
    EXPECT_TRUE(_te.submitAndWait("set", [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ranOn = std::this_thread::get_id();
        value = 42;
    }));
    EXPECT_EQ(42, value);
    EXPECT_NE(std::this_thread::get_id(), ranOn);
}

TEST_F(TaskExecutorTest, QueueDumpShowsNamesAndTheWaitMarker)
{
    std::future<bool> waiter;
    {
        Gate gate(_te);
        _te.submit(nullptr, [] {});
        waiter = std::async(std::launch::async, [this] { return _te.submitAndWait(nullptr, [] {}); });
        ASSERT_TRUE(eventually([this] {
            _te.dumpQueue();
            return _log.count("unknown.submitAndWait") > 0;
        }));
        _te.submit("lowOne", [] {}, TaskExecutor::QF_LOW_PRIORITY);
        _te.dumpQueue();
    }
    EXPECT_TRUE(waiter.get());

    // The last dump: rule, title, rule, active task, then both queues from head to tail.
    auto info = _log.texts(ILogger::info);
    auto first = info.size() - 11;
    const std::string rule(63, '-');
    EXPECT_EQ((std::vector<std::string>{rule, "Dumping Queue: testQ", rule, "Active Lambda: gate", "Normal Priority Queue",
                                        "    ?", "    ?", "    unknown.submitAndWait", "Low Priority Queue",
                                        "    lowOne", rule}),
              std::vector<std::string>(info.begin() + first, info.end()));
}

TEST_F(TaskExecutorTest, CancelRemovesOwnerTasksAndReleasesItsWaiter)
{
    const uintptr_t owner = 0x1234;
    const uintptr_t other = 0x99;
    bool cancelledRan = false;
    std::future<bool> waiter;
    {
        Gate gate(_te);
        _te.submit("keep1", record("K1"), 0, other);
        _te.submit("mine", [&] { cancelledRan = true; }, TaskExecutor::QF_LOW_PRIORITY, owner);
        waiter = std::async(std::launch::async,
                            [&] { return _te.submitAndWait("waited", [&] { cancelledRan = true; }, 0, owner); });
        ASSERT_TRUE(eventually([&] {
            _te.dumpQueue();
            return _log.count("waited.submitAndWait") > 0;
        }));
        _te.submit("keep2", record("K2"), TaskExecutor::QF_LOW_PRIORITY, other);
        _te.cancelLambda(owner);
        // Released while the dispatcher is still held: the caller learns that its task did not run.
        ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(5)));
        EXPECT_FALSE(waiter.get());
    }
    drain(_te);
    EXPECT_FALSE(cancelledRan);
    EXPECT_EQ((std::vector<std::string>{"K1", "K2"}), _order);
}

TEST_F(TaskExecutorTest, CancelWhileTheWaitedTaskRunsReleasesOnlyWhenItReturns)
{
    const uintptr_t owner = 0x55;
    SonvekSemaphore finish;
    bool taskDone = false;
    auto waiter = std::async(std::launch::async, [&] {
        return _te.submitAndWait("job", [&] {
            finish.wait();
            taskDone = true;
        }, 0, owner);
    });
    ASSERT_TRUE(eventually([&] { return _te.getNameOfActiveLambda() == "job"; }));
    _te.cancelLambda(owner);
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(50)));
    finish.notify();
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(taskDone);
}

TEST_F(TaskExecutorTest, DiscardingQueuesReleasesWaitersWithFalse)
{
    struct Discard
    {
        const char* name;
        std::function<void(TaskExecutor&)> op;
        bool releasesWhileTaskRuns;     // stop() first waits for the running task
    };
    const Discard discards[] = {
        {"clear", [](TaskExecutor& te) { te.clear(); }, true},
        {"reset", [](TaskExecutor& te) { te.reset(); }, true},
        {"stop", [](TaskExecutor& te) { te.stop(); }, false},
    };
    for (const auto& d : discards)
    {
        SCOPED_TRACE(d.name);
        _te.restart();
        bool ran = false;
        auto gate = std::make_unique<Gate>(_te);
        auto waiter = std::async(std::launch::async, [&] { return _te.submitAndWait("doomed", [&] { ran = true; }); });
        ASSERT_TRUE(eventually([&] { return _te.hasPendingTasks(); }));
        auto discarding = std::async(std::launch::async, [&] { d.op(_te); });
        if (!d.releasesWhileTaskRuns)
        {
            ASSERT_TRUE(eventually([&] { return !_te.getIsRunning(); }));
            gate.reset();
        }
        ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(5)));
        EXPECT_FALSE(waiter.get());
        gate.reset();
        discarding.get();
        EXPECT_FALSE(ran);
    }
}

TEST_F(TaskExecutorTest, DepthLimitRefusesOnlyDroppableTasks)
{
    using TE = TaskExecutor;
    _te.setMaxDepth(3);
    Gate gate(_te);
    for (int i = 0; i < 3; i++)
    {
        ASSERT_TRUE(_te.submit("fill", [] {}, TE::QF_ALLOW_DROP));
    }
    EXPECT_FALSE(_te.submit("drop", [] {}, TE::QF_ALLOW_DROP));
    EXPECT_TRUE(_te.submit("control", [] {}));
    // The low queue has its own depth and its own failure count.
    EXPECT_TRUE(_te.submit("low", [] {}, TE::QF_LOW_PRIORITY | TE::QF_ALLOW_DROP));
    EXPECT_TRUE(_te.submit("low", [] {}, TE::QF_LOW_PRIORITY | TE::QF_ALLOW_DROP));
    // A droppable wait needs room for its task and its marker.
    EXPECT_FALSE(_te.submitAndWait("wait", [] {}, TE::QF_LOW_PRIORITY | TE::QF_ALLOW_DROP));
    // A droppable sequence needs room for all of it: with room for one, none of the two is queued.
    bool ran = false;
    _te.setMaxDepth(5);
    EXPECT_FALSE(_te.submitTogether({{"one", [&] { ran = true; }}, {"two", [&] { ran = true; }}}, TE::QF_ALLOW_DROP));

    TE::Stats_t stats;
    _te.getStats(&stats);
    EXPECT_EQ(2u, stats.normalPriorityQueueSubmitFailures);
    EXPECT_EQ(1u, stats.lowPriorityQueueSubmitFailures);

    _te.setMaxDepth(0);
    EXPECT_TRUE(_te.submit("unlimited", [] {}, TE::QF_ALLOW_DROP));
    gate.release();
    drain(_te);
    EXPECT_FALSE(ran);
}

TEST_F(TaskExecutorTest, ClosedOrStoppedExecutorRefusesWork)
{
    bool ran = false;
    _te.disableSubmissions();
    EXPECT_FALSE(_te.submit("closed", [&] { ran = true; }));
    EXPECT_FALSE(_te.submitAndWait("closed", [&] { ran = true; }));
    EXPECT_FALSE(_te.submitDelayed("closed", 0, [&] { ran = true; }));
    EXPECT_FALSE(_te.submitTogether({{"closed", [&] { ran = true; }}}));
    TaskExecutor::Stats_t stats;
    _te.getStats(&stats);
    EXPECT_EQ(0u, stats.normalPriorityQueueSubmitFailures);
    _te.enableSubmissions();
    drain(_te);
    EXPECT_FALSE(ran);

    _te.stop();
    EXPECT_FALSE(_te.submit("stopped", [] {}, TaskExecutor::QF_LOW_PRIORITY));
    EXPECT_FALSE(_te.submitAndWait("stopped", [] {}));
    EXPECT_FALSE(_te.submitDelayed("stopped", 0, [] {}));
    EXPECT_FALSE(_te.submitTogether({{"stopped", [] {}}}));
    _te.getStats(&stats);
    EXPECT_EQ(1u, stats.lowPriorityQueueSubmitFailures);
    EXPECT_EQ(2u, stats.normalPriorityQueueSubmitFailures);

    _te.restart();
    _te.getStats(&stats);
    EXPECT_EQ(0u, stats.lowPriorityQueueSubmitFailures);
    EXPECT_TRUE(_te.submitAndWait("again", [] {}));
}

TEST_F(TaskExecutorTest, SlowTaskIsReportedWithItsName)
{
    _te.setSlowExecutionThresholdMs(100);
    drain(_te);
    EXPECT_TRUE(_te.submitAndWait("slowTask", [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }));
    // A loaded machine can hold up an empty task (a drain, the wait marker) past the threshold too:
    // such a report is right as long as it names that task and the time it really took.
    size_t slowTaskReports = 0;
    for (const std::string& w : _log.texts(ILogger::warning))
    {
        SCOPED_TRACE(w);
        const std::string lead = "execution of '";
        const size_t nameEnd = w.find("' for ");
        ASSERT_EQ(0u, w.rfind(lead, 0));
        ASSERT_NE(std::string::npos, nameEnd);
        const std::string name = w.substr(lead.size(), nameEnd - lead.size());
        unsigned long ran = 0, threshold = 0, excess = 0;
        ASSERT_EQ(3, sscanf(w.c_str() + nameEnd, "' for %lums exceeded slow execution threshold of %lums by %lums",
                            &ran, &threshold, &excess));
        // However long the loaded machine let it run: at least the threshold, and the excess adds up.
        EXPECT_GE(ran, 100u);
        EXPECT_EQ(100u, threshold);
        EXPECT_EQ(ran - threshold, excess);
        slowTaskReports += name == "slowTask" ? 1 : 0;
    }
    EXPECT_EQ(1u, slowTaskReports);
}

TEST_F(TaskExecutorTest, ThrowingTaskIsLoggedAndTheQueueCarriesOn)
{
    _te.submit("thrower", [] { throw std::runtime_error("boom"); });
    _te.submit("intThrower", [] { throw 7; });
    EXPECT_TRUE(_te.submitAndWait("after", [] {}));
    auto errors = _log.texts(ILogger::error);
    ASSERT_EQ(2u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("'thrower'"));
    EXPECT_NE(std::string::npos, errors[0].find("boom"));
    EXPECT_NE(std::string::npos, errors[1].find("'intThrower'"));
}

TEST_F(TaskExecutorTest, StatisticsBucketsAndFunctionCounts)
{
    _te.allocateOpsBuckets(2);
    _te.setTrackFunctionCounts(true);
    for (int i = 0; i < 3; i++)
    {
        _te.submit("alpha", [] {}, 0, 0, 1);
    }
    _te.submit(nullptr, [] {});
    EXPECT_TRUE(_te.submitAndWait("beta", [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }));

    TaskExecutor::Stats_t stats;
    _te.getStats(&stats);
    EXPECT_EQ(6u, stats.ops.opsExecuted);      // the wait marker is a task too
    EXPECT_GE(stats.ops.maxExecTimeNanos, 2000000u);
    EXPECT_LE(stats.ops.minExecTimeNanos, stats.ops.avgExecTimeNanos);
    EXPECT_LE(stats.ops.avgExecTimeNanos, stats.ops.maxExecTimeNanos);

    TaskExecutor::Ops_t bucket;
    _te.getOpsBucket(1, &bucket);
    EXPECT_EQ(3u, bucket.opsExecuted);
    _te.getOpsBucket(0, &bucket);
    EXPECT_EQ(0u, bucket.opsExecuted);

    _te.dumpFunctionCounts();
    auto info = _log.texts(ILogger::info);
    const std::string rule(63, '-');
    auto row = [](const std::string& name, int n) {
        return std::string(4 + 32 - name.size(), ' ') + name + ": " + std::to_string(n);
    };
    EXPECT_EQ((std::vector<std::string>{rule, "Dumping Function Counts: testQ", rule, row("", 1), row("alpha", 3),
                                        row("beta", 1), row("beta.submitAndWait", 1), rule}),
              info);

    _te.addToCounter(7, 5);
    _te.addToCounter(7, -2);
    EXPECT_EQ(3, _te.getCounter(7));
    _te.clearCounters();
    EXPECT_EQ(0, _te.getCounter(7));
}

namespace
{
    // Cancels its executor's tasks when destroyed, as an owner torn down by its last reference does.
    struct CancellingOwner
    {
        TaskExecutor* te;
        bool* destroyed;
        ~CancellingOwner()
        {
            te->cancelLambda(reinterpret_cast<uintptr_t>(this));
            *destroyed = true;
        }
    };
}

TEST_F(TaskExecutorTest, DiscardedTasksReleaseWhatTheyHoldWithoutDeadlock)
{
    bool destroyed = false;
    {
        Gate gate(_te);
        std::shared_ptr<CancellingOwner> owner(new CancellingOwner{&_te, &destroyed});
        uintptr_t token = reinterpret_cast<uintptr_t>(owner.get());
        _te.submit("holdsOwner", [owner] {}, 0, token);
        owner.reset();
        EXPECT_FALSE(destroyed);
        _te.cancelLambda(token);        // the last reference goes with the task, and it cancels again
        EXPECT_TRUE(destroyed);
    }
    drain(_te);
}

TEST_F(TaskExecutorTest, TasksMaySubmitToTheirOwnExecutor)
{
    EXPECT_TRUE(_te.submitAndWait("outer", [this] { _te.submit("inner", record("inner")); }));
    drain(_te);
    EXPECT_EQ(std::vector<std::string>{"inner"}, _order);
}

// A waited submission from the executor's own thread (a host calling a waiting API call from a
// callback) would wait for itself forever: it is refused, logged, and the queue carries on.
TEST_F(TaskExecutorTest, WaitedSubmissionFromItsOwnDispatcherIsRefusedInsteadOfHanging)
{
    bool innerAnswer = true;
    bool innerRan = false;
    EXPECT_TRUE(_te.submitAndWait("outer", [&] {
        innerAnswer = _te.submitAndWait("inner", [&] { innerRan = true; });
    }));
    EXPECT_FALSE(innerAnswer);
    drain(_te);
    EXPECT_FALSE(innerRan);
    EXPECT_EQ(1u, _log.count("submitAndWait('inner') called on 'testQ' itself"));

    // Another executor's thread may still wait on this one.
    TaskExecutor other;
    other.setName("otherQ");
    other.start(TaskExecutor::DT_NORMAL);
    bool ranFromOther = false;
    EXPECT_TRUE(other.submitAndWait("relay", [&] { ranFromOther = _te.submitAndWait("inner2", [&] { innerRan = true; }); }));
    EXPECT_TRUE(ranFromOther);
    EXPECT_TRUE(innerRan);
    other.stop();
}
