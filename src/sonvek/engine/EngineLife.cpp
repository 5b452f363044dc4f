// The engine's start and stop: what comes up, in which order, and how it is taken down again.

#include "Engine.h"

#include "DiscoveryManager.h"
#include "EngineHostHooks.h"
#include "EngineLifeGlobals.h"
#include "ILogger.h"
#include "InboundProcessorAdmission.h"
#include "Leaf.h"
#include "TimelineManager.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"

#include <chrono>
#include <thread>

std::atomic<uint64_t> g_processStartTs{0};

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr size_t BYTES_PER_MB = 1048576;
    constexpr auto LEAF_TEARDOWN_PAUSE = std::chrono::milliseconds(100);
}

bool Engine::start()
{
    if (_started.load())
    {
        return true;
    }

    _started.store(true);
    _nextStatusReportTs = 0;

    // Inbound processors live inside groups, and every group is gone after a stop: a count left
    // over means one outlived its group, and zeroing it here would wrap when that one goes.
    const uint32_t liveProcessors = g_countOfInboundProcessors.load();
    if (liveProcessors != 0)
    {
        if (g_logger) g_logger->e(TAG, "%u inbound processors are still alive at start", liveProcessors);
    }

    _processMonitor.start();
    g_processStartTs.store(Utils::getWallclockMs());

    _te->enableSubmissions();
    _slowIoTe->enableSubmissions();

    _te->submitAndWait("start", [this]() { runStartTask(); }, 0, 0, -1);

    if (g_logger) g_logger->d(TAG, "engine started");
    return true;
}

void Engine::runStartTask()
{
    g_newInboundProcessorsAllowed.exchange(0);
    g_newInboundProcessorsDenied.exchange(0);
    g_maxActiveRtpProcessors.store(_policy.internals.tuning.maxActiveRtpProcessors);

    const ConfigurationObjects::TuningSettings& t = _policy.internals.tuning;
    _rtpPacketPool.setMaxPooledBytes(static_cast<size_t>(t.maxPooledRtpMb) * BYTES_PER_MB);
    _rtpPacketPool.setMaxPooledObjects(t.maxPooledRtpObjects);
    _rtpPacketPool.setMaxActiveObjects(t.maxActiveRtpObjects);
    _blobPacketPool.setMaxPooledBytes(static_cast<size_t>(t.maxPooledBlobMb) * BYTES_PER_MB);
    _blobPacketPool.setMaxPooledObjects(t.maxPooledBlobObjects);
    _blobPacketPool.setMaxActiveObjects(t.maxActiveBlobObjects);

    for (BufferPool* pool : {&_inputAudioBufferPool, &_inboundPacketBufferPool})
    {
        pool->setMaxPooledBytes(static_cast<size_t>(t.maxPooledBufferMb) * BYTES_PER_MB);
        pool->setMaxPooledObjects(t.maxPooledBufferObjects);
        pool->setMaxActiveObjects(t.maxActiveBufferObjects);
    }

    _timerManager.start();

    if (Utils::getEnvBool("SONVEK_DISABLE_DATABASE", false))
    {
        if (g_logger) g_logger->w(TAG, "database operation has been disabled by environment");
    }
    else
    {
        openDatabase();
    }

    if (_policy.timelines.enabled)
    {
        _timelineManager = new TimelineManager();
        _timelineManager->setIoTe(_slowIoTe);
        _timelineManager->setThisNodeId(_userIdentity.nodeId.c_str());
        _timelineManager->setGroupTimelineEventNotifier(this);
        if (_timelineManager->configure(&_policy.timelines, _primaryDatabase, _databaseMaintenanceRequired))
        {
            _timelineManager->start();
        }
        else
        {
            delete _timelineManager;
            _timelineManager = nullptr;
        }
    }
    else
    {
        if (g_logger) g_logger->i(TAG, "timeline recording has been disabled");
    }

    setupAndStartDiscovery();

    _databaseMaintenanceRequired = false;

    loadModules();

    audioSystemInit();

    startHouseKeeper();

    startWatchdog();
}

void Engine::stop()
{
    _processMonitor.stop();

    _te->submit("leaveAllGroups", [this]() { leaveAllGroupsHook(); }, 0, 0, -1);
    _te->submit("deleteAllGroups", [this]() { deleteAllGroupsHook(); }, 0, 0, -1);

    _te->submitAndWait(
        "stop",
        [this]() {
            _slowIoTe->disableSubmissions();
            _te->disableSubmissions();
            if (_started.load())
            {
                _internal_stop();
                notifyInterfaceThatEngineHasStopped();
            }
        },
        0, 0, -1);
}

void Engine::_internal_stop()
{
    if (!_started.load())
    {
        if (g_logger) g_logger->d(TAG, "_internal_stop already stopped");
        return;
    }

    if (g_logger) g_logger->d(TAG, "_internal_stop");
    _te->disableSubmissions();
    _slowIoTe->disableSubmissions();
    _started.store(false);

    // The steps below wait on other threads (relay links, the timeline store draining "slowIo"),
    // and "slowIo" may be busy with a long VACUUM or status command: no watchdog may take that
    // for a hang and end the process in the middle of an orderly stop.
    stopWatchdog();

    // What the teardown itself hands to "slowIo" (timeline saves of the groups it deletes) must
    // still run; nobody else posts there while "engineMainQ" is closed and this task holds it.
    _slowIoTe->enableSubmissions();

    _timerManager.stop();
    clearAllTimers();

    stopHouseKeeper();

    deleteAllBridgesHook();
    _bridgesById.clear();

    deleteAllGroupsHook();
    _groupsById.clear();
    _groupsByKey.clear();

    if (_discoveryManager != nullptr)
    {
        _discoveryManager->stop();
    }

    if (!_leaves.empty())
    {
        std::this_thread::sleep_for(LEAF_TEARDOWN_PAUSE);
        for (Leaf* leaf : _leaves)
        {
            leaf->stop();
            delete leaf;
        }
        _leaves.clear();
        std::this_thread::sleep_for(LEAF_TEARDOWN_PAUSE);
    }

    if (_timelineManager != nullptr)
    {
        _timelineManager->stop();
        delete _timelineManager;
        _timelineManager = nullptr;
    }

    stopAllDelayedAudioInputs();

    audioSystemShutdown();

    // From here on nothing may reach the database from "slowIo": close it to everyone, let what
    // is queued finish, and only then close the connection.
    _slowIoTe->disableSubmissions();
    waitForSlowIoIdle();
    closeDatabase();

    stopWatchdog();

    releaseAudioResources();

    unloadModules();

    if (g_logger) g_logger->d(TAG, "engine stopped @ _internal_stop");
}
