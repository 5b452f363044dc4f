// The engine's life: what initialisation sets up, what the start brings up and in which order, how
// the stop takes it down again, the housekeeper's round, and the clean-up.

#include "Engine.h"

#include "EngineHostHooks.h"
#include "InboundProcessorAdmission.h"
#include "Log.h"
#include "QueueAssert.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"

namespace
{
    constexpr const char* TAG = "Engine";
}

void Engine::performInitialization()
{
    _queues.main().submitAndWait("performInitialization", [this]() { initialize(); });
}

void Engine::initialize()
{
    SV_ASSERT_ON_QUEUE(&_queues.main());
    _database.resetForInitialization();
    _housekeeper.resetForInitialization();
    _settings.reset();
    _codecs.createMap(this);
    // The policy still holds its defaults here, and a later policy does not change the manager's
    // rejoin period before the next start.
    _discovery.createManager(&_pools, _settings.identity().nodeId, (std::string("Sonvek Engine ") + VERSION_TEXT).c_str(),
                             _settings.policy().networking.multicastRejoinSecs);
    _events.clearSubscribers();
    _started.store(false);
}

bool Engine::start()
{
    if (_started.load())
    {
        return true;
    }

    _started.store(true);
    _timers.enable();

    // Inbound processors live inside groups, and every group is gone after a stop: a count left
    // over means one outlived its group, and zeroing it here would wrap when that one goes.
    const uint32_t liveProcessors = g_countOfInboundProcessors.load();
    if (liveProcessors != 0)
    {
        LOG_E(TAG, "%u inbound processors are still alive at start", liveProcessors);
    }

    _statusReport.start();
    _queues.enableSubmissions();
    _queues.main().submitAndWait("start", [this]() { runStartTask(); });

    LOG_D(TAG, "engine started");
    return true;
}

void Engine::runStartTask()
{
    SV_ASSERT_ON_QUEUE(&_queues.main());
    ConfigurationObjects::EnginePolicy& policy = _settings.policy();

    resetInboundProcessorAdmission();
    _pools.configure(policy.internals.tuning);
    _timers.timerManager().start();
    openDatabaseUnlessDisabled();
    startTimelines();
    _discovery.setupAndStartDiscovery(policy);
    _database.clearMaintenanceRequired();
    _codecs.loadModules(policy.externalCodecs);
    _audioDevices.audioSystemInit();
    startHouseKeeper();
    _queues.startWatchdogs(policy.internals.watchdog);
}

void Engine::resetInboundProcessorAdmission()
{
    g_newInboundProcessorsAllowed.exchange(0);
    g_newInboundProcessorsDenied.exchange(0);
    g_maxActiveRtpProcessors.store(_settings.policy().internals.tuning.maxActiveRtpProcessors);
}

void Engine::openDatabaseUnlessDisabled()
{
    if (Utils::getEnvBool("SONVEK_DISABLE_DATABASE", false))
    {
        LOG_W(TAG, "database operation has been disabled by environment");
        return;
    }
    _database.openDatabase(_settings.databaseFilename(), _settings.policy().database.forceMaintenance);
}

void Engine::startTimelines()
{
    _timelines.start(_settings.policy().timelines, _database.handle(), _database.maintenanceRequired(),
                     _settings.identity().nodeId.c_str(), this);
}

void Engine::startHouseKeeper()
{
    _queues.restartStatsSchedule();
    _database.restartCleaningSchedule();
    _housekeeper.startHouseKeeper(_settings.policy().internals.housekeeperIntervalMs);
}

void Engine::stop()
{
    _statusReport.stop();

    // Both enter the queue before the first can run: the left and disconnected events that the
    // leaves raise are queued behind the deletion, which reports them itself, and find the groups
    // gone. Queued one at a time, a queue that ran ahead of this thread let those events in between,
    // and the host heard a group disconnect twice.
    _queues.main().submitTogether({{"leaveAllGroups", [this]() { _lifecycle.leaveAllGroupsNow(); }},
                                   {"deleteAllGroups", [this]() { _lifecycle.deleteAllGroupsNow(); }}});

    _queues.main().submitAndWait("stop", [this]() {
        _queues.disableSubmissions();
        if (_started.load())
        {
            _internal_stop();
            notifyInterfaceThatEngineHasStopped();
        }
    });
}

void Engine::_internal_stop()
{
    SV_ASSERT_ON_QUEUE(&_queues.main());
    if (!_started.load())
    {
        LOG_D(TAG, "_internal_stop already stopped");
        return;
    }

    LOG_D(TAG, "_internal_stop");
    _queues.disableSubmissions();
    _started.store(false);
    _timers.disable();

    // The steps below wait on other threads (relay links, the timeline store draining "slowIo"),
    // and "slowIo" may be busy with a long VACUUM or status command: no watchdog may take that
    // for a hang and end the process in the middle of an orderly stop.
    _queues.stopWatchdogs();

    // What the teardown itself hands to "slowIo" (timeline saves of the groups it deletes) must
    // still run; nobody else posts there while "engineMainQ" is closed and this task holds it.
    _queues.slowIo().enableSubmissions();

    _timers.timerManager().stop();
    _timers.clearAll();
    _housekeeper.stopHouseKeeper();

    _bridges.deleteAllBridgesNow();
    _lifecycle.deleteAllGroupsNow();
    _groups.clear();

    _discovery.stop();
    _relayLinks.stopAll();
    _timelines.stop();
    _captures.stopAllDelayedAudioInputs();
    _audioDevices.audioSystemShutdown();

    // From here on nothing may reach the database from "slowIo": close it to everyone, let what
    // is queued finish, and only then close the connection.
    _queues.slowIo().disableSubmissions();
    _queues.waitForSlowIoIdle();
    _database.closeDatabase();

    _queues.stopWatchdogs();
    _audioResources.releaseAudioResources();
    _codecs.unloadModules();

    LOG_D(TAG, "engine stopped @ _internal_stop");
}

void Engine::runHousekeeping(uint64_t nowMs)
{
    SV_ASSERT_ON_QUEUE(&_queues.main());
    const ConfigurationObjects::EnginePolicy& policy = _settings.policy();

    _queues.logMainQueueStatsIfDue(nowMs, policy.internals.logTaskQueueStatsIntervalMs);
    _audioDevices.performSpeakerHousekeeping();
    _timelines.performHousekeeping(nowMs);
    _discovery.performHousekeeping(nowMs);
    _groups.performHousekeeping();
    _relayLinks.performHousekeeping(nowMs, policy.networking.kestrixRtTestIntervalMs);
    _captures.checkOnDelayedAudioInputs(nowMs);
    _database.performHousekeeping(nowMs);
    _pools.performHousekeeping();
    _statusReport.produceStatusReportIfNeeded(policy.statusReport, _settings.identity().nodeId, VERSION_TEXT);
}

void Engine::performCleanup()
{
    _queues.main().enableSubmissions();
    _queues.main().submitAndWait("performCleanup", [this]() { deinitialize(); });
    _queues.stop();
}

void Engine::deinitialize()
{
    SV_ASSERT_ON_QUEUE(&_queues.main());
    _discovery.destroyManager();

    _internal_stop();

    if (_audioDevices.hasSpeakers())
    {
        LOG_W(TAG, "speakers are still active during deinitialize");
    }
    if (_audioDevices.hasMicrophones())
    {
        LOG_W(TAG, "microphones are still active during deinitialize");
    }
    releaseDevicesAtCleanup();

    _codecs.destroyMap();
    _pools.clearPacketPools();
    _audioRegistry.clearAudioDeviceRegistry();
}

void Engine::releaseDevicesAtCleanup()
{
    _recordings.endAllFileRecordings();
    _captures.stopAllDelayedAudioInputs();
    _audioDevices.releaseAllDevices();
    _networkDevices.clear();
}
