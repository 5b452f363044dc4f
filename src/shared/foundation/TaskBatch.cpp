/*
 * Collects tasks per executor in the thread's outermost open batch, found through a thread-local
 * pointer, and hands each group over as one task when that batch is flushed or closed.
 */
#include "TaskBatch.h"

#include <utility>

namespace
{
thread_local TaskBatch* t_openBatch = nullptr;
}

TaskBatch::TaskBatch()
{
    _outer = t_openBatch;
    if (_outer == nullptr)
        t_openBatch = this;
}

TaskBatch::~TaskBatch()
{
    // An inner batch gathered nothing itself; the outer one flushes later.
    if (_outer != nullptr)
        return;
    flush();
    t_openBatch = nullptr;
}

void TaskBatch::flush()
{
    if (_outer != nullptr)
        return;
    // Taken out first: a task refused here is destroyed on this thread, and what it releases may
    // post again.
    std::vector<Pending> pending;
    pending.swap(_pending);
    for (Pending& p : pending)
    {
        // A lone task goes as it is, without a wrapper around it.
        if (p.tasks.size() == 1)
        {
            p.te->submit(p.name, std::move(p.tasks.front()));
            continue;
        }
        p.te->submit(p.name, [tasks = std::move(p.tasks)]() {
            for (const TaskExecutor::Task& t : tasks)
                t();
        });
    }
}

bool TaskBatch::submit(TaskExecutor* te, const char* name, TaskExecutor::Task fn)
{
    TaskBatch* batch = t_openBatch;
    if (batch == nullptr)
        return te->submit(name, std::move(fn));
    // Groups stand in the order their executors were first used, and flush() submits them in that
    // order.
    for (Pending& p : batch->_pending)
    {
        if (p.te == te)
        {
            p.tasks.push_back(std::move(fn));
            return true;
        }
    }
    batch->_pending.push_back(Pending{te, name, {}});
    batch->_pending.back().tasks.push_back(std::move(fn));
    return true;
}
