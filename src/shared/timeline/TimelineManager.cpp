/*
 * Keeps one timeline per group, shares out the memory quota for recordings and schedules the
 * grooming of stored events. configure() and the setters come first, since allocateTimeline()
 * copies their values into a timeline when it is made. start() and stop() frame the work, with
 * ephemeral stores purged at both ends. Grooming runs as a task on the borrowed i/o executor, and
 * the destructor cancels or waits for it because the task points back at the manager. One
 * recursive lock guards the map and the quota counters.
 */
#include "TimelineManager.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "GroupDirectoryName.h"
#include "Log.h"
#include "TaskExecutor.h"
#include "Timeline.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"

namespace
{
    constexpr const char* TAG = "TimelineManager";
    constexpr uint64_t IO_POLL_MS = 100;
    // Decimal megabytes: a limit of 5 gives 5,000,000 bytes.
    constexpr uint64_t BYTES_PER_MB = 1000000;

    // A negative limit has always meant no limit.
    size_t bytesOfMb(int32_t mb)
    {
        // The product is formed in 64 bits, since 3000 MB is 3,000,000,000 and would overflow an
        // int32_t. Zero stays zero and grants nothing.
        return (mb < 0) ? SIZE_MAX : static_cast<size_t>(static_cast<uint64_t>(mb) * BYTES_PER_MB);
    }
}

TimelineManager::TimelineManager() = default;

TimelineManager::~TimelineManager()
{
    stop();
    // A grooming pass still queued holds this manager: it must not outlive it.
    if (_ioTe != nullptr)
    {
        // The same tag is given to submit() in submitGroomingPass(); it picks out this manager's
        // passes among the other work on the queue.
        _ioTe->cancelLambda(reinterpret_cast<uintptr_t>(this));
    }
    // A pass that is already running cannot be cancelled, so its counter is polled. This deadline
    // is a new one, on top of the time stop() may have used.
    const uint64_t deadline = Utils::getTickMs() + _stopWaitLimitMs;
    while (_groomingTasksQueued.load() > 0 && Utils::getTickMs() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Declared outside the lock's scope, so the timelines are released after the lock is dropped
    // but while this manager, which they hold as their quota manager, still has its members.
    std::map<std::string, RefPtr<Timeline>> left;
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        left.swap(_timelines);
    }
}

bool TimelineManager::configure(const ConfigurationObjects::EnginePolicyTimelines* configuration, sqlite3* database,
                                bool databaseMaintenanceRequired)
{
    if (configuration == nullptr)
    {
        LOG_W(TAG, "no configuration provided");
        return false;
    }

    std::lock_guard<std::recursive_mutex> g(_lock);
    _configuration = *configuration;
    _maxMemBytes = bytesOfMb(_configuration.maxMemMb);
    _maxDiskBytes = bytesOfMb(_configuration.maxDiskMb);
    // The count starts again from zero, so configure before recordings draw any quota.
    _usedMemBytes = 0;
    LOG_I(TAG, "timeline manager configured for %zu memory bytes, %zu disk bytes", _maxMemBytes, _maxDiskBytes);
    _database = database;
    _databaseMaintenanceRequired = databaseMaintenanceRequired;
    return true;
}

bool TimelineManager::start()
{
    if (_started)
    {
        return true;
    }
    _started = true;
    _lastGroomingTimestamp = 0;

    if (_configuration.ephemeral)
    {
        purgeEvents();
    }
    if (_databaseMaintenanceRequired)
    {
        LOG_I(TAG, "rebuilding timeline database due to maintenance flag set by engine");
        rebuildDatabase();
        if (_configuration.ephemeral)
        {
            // Purged a second time, so that what the rebuild puts into the database does not
            // outlast the start of an ephemeral store.
            purgeEvents();
        }
    }
    return true;
}

// Polls until the queue is idle or the limit has passed. With a limit of 250 ms it looks at about
// 0, 100, 200 and 300 ms and gives up at the last, so it can overrun by one poll.
bool TimelineManager::waitForIoIdle()
{
    if (_ioTe == nullptr)
    {
        return true;
    }
    const uint64_t deadline = Utils::getTickMs() + _stopWaitLimitMs;
    while (!_ioTe->isIdle())
    {
        if (Utils::getTickMs() >= deadline)
        {
            LOG_E(TAG, "gave up waiting for signing tasks to complete after %llu ms",
                  static_cast<unsigned long long>(_stopWaitLimitMs));
            return false;
        }
        LOG_D(TAG, "waiting for signing tasks to complete");
        std::this_thread::sleep_for(std::chrono::milliseconds(IO_POLL_MS));
    }
    return true;
}

bool TimelineManager::stop()
{
    if (!_started)
    {
        return true;
    }
    _started = false;

    // Drained before the purge, so that writes still queued do not put files back after it. The
    // purge runs even when the wait gave up.
    bool drained = waitForIoIdle();
    if (_configuration.ephemeral)
    {
        purgeEvents();
    }
    return drained;
}

// A null group id shares the timeline stored under the empty id. The name is used only when the
// timeline is made; later calls for the same group ignore it. The lock is held throughout, so two
// callers cannot make two timelines for one group.
Timeline* TimelineManager::allocateTimeline(const char* groupId, const char* groupName)
{
    const std::string id = (groupId != nullptr) ? groupId : "";
    std::lock_guard<std::recursive_mutex> g(_lock);

    auto it = _timelines.find(id);
    if (it != _timelines.end())
    {
        // Copies the map's reference and detaches the copy, which leaves the caller with a
        // reference of its own.
        return RefPtr<Timeline>(it->second).detach();
    }

    RefPtr<Timeline> tl(new Timeline(id.c_str(), groupName));
    tl->setIoTe(_ioTe);
    tl->setDatabase(_database);
    tl->setQuotaManager(this);
    tl->setThisNodeId(_thisNodeId.c_str());
    tl->setGroupTimelineEventNotifier(_groupTimelineEventNotifier);

    // When disabled, no storage path is set here, and an event's save() returns early for a
    // timeline whose path is empty.
    if (_configuration.enabled)
    {
        if (_configuration.storageRoot.empty())
        {
            // Without a root the files would land in the file system's root; nothing is written.
            LOG_W(TAG, "no storage root configured - events of group %s are not stored", id.c_str());
        }
        else
        {
            std::string path = _configuration.storageRoot + "/" + GroupDirectoryName::fromGroupId(id);
            // Mode 0700 keeps the recordings to the account that runs the process.
            if (!Utils::makePath(path.c_str(), 0700))
            {
                LOG_E(TAG, "cannot create timeline directory '%s'", path.c_str());
            }
            tl->setStoragePath(path.c_str());
        }

        tl->setDisableSigningAndVerification(_configuration.disableSigningAndVerification);
        if (_configuration.disableSigningAndVerification)
        {
            LOG_W(TAG, "timeline has been prevented from performing tamper-proof signing and verification operations");
        }
        else
        {
            tl->setSigningCertificate(_configuration.security.certificate.c_str());
            tl->setSigningKey(_configuration.security.key.c_str());
            // Signing needs both the certificate and the key, while verification needs only the
            // certificate, hence the two separate warnings.
            if (_configuration.security.certificate.empty() || _configuration.security.key.empty())
            {
                LOG_W(TAG, "timeline will not be able to perform tamper-proofing signing operations");
            }
            if (_configuration.security.certificate.empty())
            {
                LOG_W(TAG, "timeline will not be able to perform tamper-proofing verification operations");
            }
        }
    }

    // The map keeps a reference of its own, released by unloadGroupTimeline; the caller gets one
    // as on every later call, so each holder releases exactly what it was given.
    _timelines[id] = tl;
    return tl.detach();
}

void TimelineManager::unloadGroupTimeline(const char* groupId)
{
    if (groupId == nullptr)
    {
        return;
    }
    RefPtr<Timeline> tl;
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        auto it = _timelines.find(groupId);
        if (it == _timelines.end())
        {
            return;
        }
        // Taken out of the map under the lock but saved after it is released, so slow file work
        // does not hold up quota calls. Callers that still hold the timeline keep it alive, while
        // the next allocateTimeline() makes a new one.
        tl = std::move(it->second);
        _timelines.erase(it);
    }

    if (_configuration.enabled)
    {
        const uint64_t start = Utils::getTickNanos();
        tl->save();
        double nanos = static_cast<double>(Utils::getTickNanos() - start);
        LOG_D(TAG, "saved timeline for group %s in %f nanoseconds (%f milliseconds)", groupId, nanos,
              nanos / 1000000.0);
    }
}

// May grant less than was asked. With a limit of 1000 and 900 in use, a request for 250 gets 100;
// the caller must use the returned figure and later release that amount, not the 250.
size_t TimelineManager::allocateQuotaBytes(size_t count)
{
    if (count == 0)
    {
        LOG_E(TAG, "request for 0 bytes!!");
        return 0;
    }

    size_t granted;
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        // The comparison keeps the unsigned subtraction from wrapping round to a huge amount.
        size_t available = (_maxMemBytes > _usedMemBytes) ? _maxMemBytes - _usedMemBytes : 0;
        granted = (available < count) ? available : count;
        _usedMemBytes += granted;
    }
    if (granted == 0)
    {
        LOG_E(TAG, "allocateQuotaBytes had a request for %zu bytes but we're out of available space - 0 returned",
              count);
    }
    else if (granted < count)
    {
        LOG_W(TAG, "allocateQuotaBytes had a request for %zu bytes but we're low on available space - %zu returned",
              count, granted);
    }
    return granted;
}

void TimelineManager::releaseQuotaBytes(size_t count)
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    // Releasing more than is in use stops at zero; a wrapped count would look like a full quota
    // and refuse every later request.
    if (count > _usedMemBytes)
    {
        _usedMemBytes = 0;
        LOG_E(TAG, "releaseQuotaBytes of %zu results in negative use count", count);
    }
    else
    {
        _usedMemBytes -= count;
    }
}

size_t TimelineManager::getUsedMemBytes()
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    return _usedMemBytes;
}

// Runs on the caller's thread with the lock held. The lock is recursive, so a timeline may call
// back for quota from here on the same thread.
void TimelineManager::performHousekeeping()
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    for (auto& kv : _timelines)
    {
        kv.second->performHousekeeping();
    }

    const uint64_t now = Utils::getTickMs();
    // A negative interval counts as zero, which queues a pass on every call; 30 seconds becomes
    // 30000 ms.
    const uint64_t interval = static_cast<uint64_t>(std::max<int64_t>(_configuration.groomingIntervalSecs, 0)) * 1000;
    if (now - _lastGroomingTimestamp >= interval)
    {
        _lastGroomingTimestamp = now;
        submitGroomingPass();
    }
}

// Queues a pass at once without moving the housekeeping timestamp, and returns before the pass has
// run. Without an i/o executor it does nothing.
void TimelineManager::groomEvents()
{
    submitGroomingPass();
}

void TimelineManager::submitGroomingPass()
{
    if (_ioTe == nullptr)
    {
        return;
    }
    // The count lets the destructor wait for a pass that is queued or running; the holder keeps it
    // right whether the task runs, is dropped or is cancelled.
    struct Pending
    {
        TimelineManager* tm;
        explicit Pending(TimelineManager* m) : tm(m) { tm->_groomingTasksQueued++; }
        ~Pending() { tm->_groomingTasksQueued--; }
    };
    // Copies of the lambda share this one object, so a pass is counted once. If submit() refuses
    // the task, the last reference goes when this function returns and the count drops back.
    auto pending = std::make_shared<Pending>(this);
    _ioTe->submit(
        "groomEvents", [pending] { pending->tm->runGroomingPass(); }, 0, reinterpret_cast<uintptr_t>(this));
}
