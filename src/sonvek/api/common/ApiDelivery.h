#pragma once

#include "ApiEngineLife.h"
#include "SonvekApiGlobals.h"
#include "TaskExecutor.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Shared by the subscribers: copies that the delivery task owns, and the submission to
// "apiNotificationQ". A refused task is destroyed at once with its copies.
namespace SonvekApi
{
    inline std::string copyText(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }

    inline const char* safeText(const char* s)
    {
        return (s != nullptr) ? s : "";
    }

    // One buffer per event: every copy of the task shares it and the last one releases it, also
    // when the queue discards the task unrun.
    typedef std::shared_ptr<const std::vector<uint8_t>> Payload_t;

    inline Payload_t copyPayload(const uint8_t* pb, size_t cb)
    {
        auto v = std::make_shared<std::vector<uint8_t>>();
        if (pb != nullptr && cb > 0)
        {
            v->assign(pb, pb + cb);
        }
        return v;
    }

    // The delivery runs the host's callback: marked, so a shutdown waiting for one that does not
    // return is known.
    template <typename F>
    void queueDelivery(const char* name, F&& task)
    {
        TaskExecutor* q = g_notificationTaskExecutor.load();
        if (q != nullptr)
        {
            q->submit(
                name,
                [t = std::forward<F>(task)]() {
                    HostCallbackMark mark;
                    t();
                },
                TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX);
        }
    }
}

using SonvekApi::copyPayload;
using SonvekApi::copyText;
using SonvekApi::queueDelivery;
using SonvekApi::safeText;
