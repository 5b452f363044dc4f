#pragma once

#include "TaskExecutor.h"

#include <vector>

// Runs on: the thread that opens it, for as long as it is open (a stack object).
// Gathers what code on this thread posts through TaskBatch::submit and, when it closes, queues it as
// one task per executor that runs the posted tasks in the order they were given. A thread that reads
// many datagrams in one go thus wakes each queue once rather than once per datagram. Without an open
// batch, submit queues at once. A batch opened while another is open on the thread adds to the outer
// one. Tasks posted directly to an executor while a batch is open run before the batch's.
class TaskBatch
{
public:
    TaskBatch();
    ~TaskBatch();

    TaskBatch(const TaskBatch&) = delete;
    TaskBatch& operator=(const TaskBatch&) = delete;

    // Queues what is gathered so far; the batch stays open.
    void flush();

    // Through the open batch of this thread, or at once. False when the executor refused the task
    // (only when it was queued at once; a batch's refusal drops its tasks when it is flushed).
    static bool submit(TaskExecutor* te, const char* name, TaskExecutor::Task fn);

private:
    struct Pending
    {
        TaskExecutor* te;                       // borrowed: the submitter keeps it alive to the flush
        const char* name;                       // the first task's, naming the whole batch
        std::vector<TaskExecutor::Task> tasks;
    };

    TaskBatch* _outer = nullptr;                // borrowed: the batch this one adds to, if any
    std::vector<Pending> _pending;              // this thread's only
};
