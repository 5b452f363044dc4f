#include "TaskBatch.h"
#include "TaskExecutor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace
{
    struct Ran
    {
        std::string what;
        uint64_t task;      // the executor's count of finished tasks when this ran: equal within one task
    };

    class Queue
    {
    public:
        explicit Queue(const char* name)
        {
            _te.setName(name);
            _te.start(TaskExecutor::DT_NORMAL);
        }
        ~Queue() { _te.stop(); }

        TaskExecutor* te() { return &_te; }

        TaskExecutor::Task record(const std::string& what)
        {
            return [this, what] {
                TaskExecutor::Stats_t s;
                _te.getStats(&s);
                std::lock_guard<std::mutex> g(_lock);
                _ran.push_back({what, s.ops.opsExecuted});
            };
        }

        // Everything queued before the call has run.
        std::vector<Ran> ran()
        {
            EXPECT_TRUE(_te.submitAndWait("drain", [] {}));
            std::lock_guard<std::mutex> g(_lock);
            return _ran;
        }

        std::vector<std::string> names()
        {
            std::vector<std::string> v;
            for (const Ran& r : ran())
                v.push_back(r.what);
            return v;
        }

    private:
        std::mutex _lock;                   // guards _ran
        std::vector<Ran> _ran;
        TaskExecutor _te;                   // stopped first, so no task outlives _ran
    };

    bool oneTask(const std::vector<Ran>& ran)
    {
        for (const Ran& r : ran)
        {
            if (r.task != ran.front().task)
                return false;
        }
        return true;
    }
}

// While a batch is open on the thread, what it posts waits; at its close each executor gets one task
// running its share in the order posted. A batch opened inside another adds to the outer one.
TEST(TaskBatch, QueuesOneTaskPerExecutorInPostingOrderWhenItCloses)
{
    Queue a("batchA");
    Queue b("batchB");
    {
        TaskBatch outer;
        EXPECT_TRUE(TaskBatch::submit(a.te(), "a1", a.record("a1")));
        EXPECT_TRUE(TaskBatch::submit(b.te(), "b1", b.record("b1")));
        {
            TaskBatch inner;
            EXPECT_TRUE(TaskBatch::submit(a.te(), "a2", a.record("a2")));
        }
        EXPECT_TRUE(TaskBatch::submit(a.te(), "a3", a.record("a3")));
        EXPECT_TRUE(a.ran().empty());
        EXPECT_TRUE(b.ran().empty());
    }
    const std::vector<Ran> ranA = a.ran();
    EXPECT_EQ((std::vector<std::string>{"a1", "a2", "a3"}), a.names());
    EXPECT_TRUE(oneTask(ranA));
    EXPECT_EQ(std::vector<std::string>{"b1"}, b.names());

    // flush() hands over what is gathered and keeps the batch open for more.
    {
        TaskBatch batch;
        TaskBatch::submit(a.te(), "a4", a.record("a4"));
        batch.flush();
        EXPECT_EQ(4u, a.ran().size());
        TaskBatch::submit(a.te(), "a5", a.record("a5"));
        EXPECT_EQ(4u, a.ran().size());
    }
    EXPECT_EQ((std::vector<std::string>{"a1", "a2", "a3", "a4", "a5"}), a.names());
}

// Without an open batch every post is a task of its own; a stopped executor's refusal is reported.
TEST(TaskBatch, WithoutABatchPostsAtOnce)
{
    Queue a("batchA");
    EXPECT_TRUE(TaskBatch::submit(a.te(), "x", a.record("x")));
    EXPECT_TRUE(TaskBatch::submit(a.te(), "y", a.record("y")));
    const std::vector<Ran> ran = a.ran();
    ASSERT_EQ(2u, ran.size());
    EXPECT_NE(ran[0].task, ran[1].task);

    TaskExecutor stopped;
    EXPECT_FALSE(TaskBatch::submit(&stopped, "z", [] {}));
}
