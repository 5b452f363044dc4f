#include "SysSignalListener.h"

#include "Log.h"
#include "Platform.h"

#include <cerrno>
#include <fcntl.h>
#include <time.h>

namespace Sys
{
    namespace
    {
        const char* TAG = "Sys";

        // How long a cleared running flag can go unseen when the wake-up post of stop() was taken
        // by another process waiting on the same name.
        constexpr long STOP_CHECK_INTERVAL_MS = 100;
    }

    SignalListener::SignalListener() = default;

    SignalListener::~SignalListener()
    {
        stop();
    }

    bool SignalListener::start(const char* name, PFN_SIGNAL_LISTENER_CALLBACK cb, const void* ctx)
    {
        stop();

        _objectName = (name != nullptr) ? name : "";
        _cb = cb;
        _ctx = ctx;

        sem_t* sem = sem_open(_objectName.c_str(), O_CREAT, 0600, 0);
        if (sem == SEM_FAILED)
        {
            int err = errno;
            LOG_E(TAG, "sem_open failed with errno=%d", err);
            return false;
        }
        _semHandle = sem;
        _slRunning = true;
        _slThread = std::thread(&SignalListener::runListener, this);
        return true;
    }

    void SignalListener::stop()
    {
        if (_slRunning)
        {
            _slRunning = false;
            sem_post(_semHandle);
            if (_slThread.joinable())
            {
                _slThread.join();
            }
        }
        if (_semHandle != nullptr)
        {
            sem_close(_semHandle);
            sem_unlink(_objectName.c_str());
            _semHandle = nullptr;
        }
    }

    void SignalListener::runListener()
    {
        std::string threadName = "sigListener:" + _objectName;
        PlatformMarkLibraryThread();
        PlatformSetThreadName(threadName.c_str());

        while (_slRunning)
        {
            // Every process that opens the name waits on the same count, so the post stop() sends
            // may wake another one: the wait ends now and then to look at the running flag.
            struct timespec until;
            clock_gettime(CLOCK_MONOTONIC, &until);
            until.tv_nsec += STOP_CHECK_INTERVAL_MS * 1000000L;
            if (until.tv_nsec >= 1000000000L)
            {
                until.tv_sec += 1;
                until.tv_nsec -= 1000000000L;
            }
            if (sem_clockwait(_semHandle, CLOCK_MONOTONIC, &until) != 0)
            {
                // A signal handled on this thread is no reason to stop listening.
                if (errno == EINTR || errno == ETIMEDOUT)
                {
                    continue;
                }
                break;
            }
            if (!_slRunning)
            {
                break;
            }
            LOG_D(TAG, "semaphore '%s' signalled", _objectName.c_str());
            if (_cb != nullptr)
            {
                _cb(_ctx);
            }
        }
    }
}
