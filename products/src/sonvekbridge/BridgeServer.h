#pragma once

#include "BridgeStatusReport.h"
#include "BridgeTrackers.h"
#include "ConfigurationObjectsBridgingServer.h"
#include "ContentWatcher.h"
#include "ExternalHealthCheckResponder.h"
#include "IExternalHealthCheckNotifications.h"
#include "PeriodicTimer.h"
#include "SonvekSemaphore.h"
#include "SysProcessMonitor.h"
#include "SysSignalListener.h"
#include "TaskExecutor.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The core of the bridge service: runs the voice engine headless through its C API and keeps the
// service's queues, timer, health-check responder, bridging document watcher and configuration-check
// signal around it. One per process.
//
// Queues: "bridgeSrvMainQ" (_te) runs the housekeeping pass, the application of bridging documents,
// the reconciliation, the engine's event tasks, the status report and the console views, so the
// trackers carry no lock; "cmdLauncher" runs the status report's command. start() and stop() run on
// the caller's thread; documents are read and parsed on the watcher's thread (which the signal wakes),
// never on "bridgeSrvMainQ"; the engine-started and
// engine-stopped events arrive on the engine's notification thread, every other event is posted from
// there.
class BridgeServer : public IExternalHealthCheckNotifications
{
public:
    // The engine's fixed id of its null speaker, the audio output of every group the bridge creates.
    static constexpr const char* NULL_SPEAKER_NAME = "76964560-4910-4523-9F06-0CA9ADCB7490";

    // The device id of the null speaker in the engine's device list: the first output device whose
    // name is exactly NULL_SPEAKER_NAME; -1 when there is none or the list cannot be read.
    static int nullSpeakerIn(const char* devicesJson);

    typedef enum
    {
        qoc_Unused_First = 0,
        qocBridgingFileChanges = 1,
        qocTimer = 2,
        qocReporting = 3,
        qocHousekeeping = 4,
        qocMisc = 5,
        qoc_Unused_Last = 6
    } QueueOperationCounter_t;

    explicit BridgeServer(ConfigurationObjects::BridgingServerConfiguration* configuration);
    ~BridgeServer() override;

    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // False when the server does not run; part of it may still run, and stop() takes that down.
    bool start();
    // Does nothing unless running: a second call is harmless.
    void stop();

    void onExternalHealthCheck() override;

    // Read across threads.
    uint64_t healthChecks() const { return _healthChecks.load(); }
    int deviceIdOfNullSpeaker() const { return _deviceIdOfNullSpeaker.load(); }
    bool engineStarted() const { return _engineStarted.load(); }
    int64_t queueCounter(QueueOperationCounter_t id) { return _te.getCounter(id); }

    // The console views: "b" prints the table of bridges from "bridgeSrvMainQ"; the others print
    // nothing.
    void showStats();
    void showBridges();
    void showConfiguration();

    // The engine's events, as its notification thread delivers them: the engine's start and stop are
    // handled there, every other event is posted to "bridgeSrvMainQ".
    void onEngineStarted(const char* eventExtraJson);
    void onEngineStopped(const char* eventExtraJson);
    void onBridgeCreated(const char* pId, const char* eventExtraJson);
    void onBridgeCreateFailed(const char* pId, const char* eventExtraJson);
    void onBridgeDeleted(const char* pId, const char* eventExtraJson);
    void onGroupCreated(const char* pId, const char* eventExtraJson);
    void onGroupCreateFailed(const char* pId, const char* eventExtraJson);
    void onGroupDeleted(const char* pId, const char* eventExtraJson);
    void onGroupConnected(const char* pId, const char* eventExtraJson);
    void onGroupConnectFailed(const char* pId, const char* eventExtraJson);
    void onGroupDisconnected(const char* pId, const char* eventExtraJson);
    void onGroupJoined(const char* pId, const char* eventExtraJson);
    void onGroupJoinFailed(const char* pId, const char* eventExtraJson);
    void onGroupLeft(const char* pId, const char* eventExtraJson);
    void onGroupStatsReport(const char* pId, const char* statsReportJson, const char* eventExtraJson);
    void onGroupStatsReportFailed(const char* pId, const char* eventExtraJson);

    // Reading a bridging document: false for a file that cannot be read or is larger than the
    // configured bound, text that is not JSON, or a list that cannot be read or is longer than the
    // configured bound, each logged under the document's source (its path, or '@' and the command).
    bool loadBridgingConfigurationFromFile(const char* fn, ConfigurationObjects::BridgingConfiguration* pMC);
    // Reads the file and queues its document for "bridgeSrvMainQ", as the watcher does once the
    // engine runs; while running only.
    void processBridgingConfigurationFileChange(const char* fn);
    bool loadBridgingConfigurationFromJson(const std::string& json, const char* source,
                                           ConfigurationObjects::BridgingConfiguration* pMC);

private:
    void startWatchdog();
    void stopWatchdog();
    void startExternalHealthCheckResponder();
    void stopExternalHealthCheckResponder();
    // The look's schedule, said at start whether or not the engine comes to run.
    void settleBridgingDocumentSchedule();
    void startBridgingDocumentWatcher();
    void startConfigurationCheckSignal();

    static bool timerCallbackHelper(void* ctx);
    bool timerCallback();
    void performHousekeeping();
    static void cb_onCheckConfigurationSignalled(const void* ctx);
    void onCheckConfigurationSignalled();
    void doCleanup();
    void registerCallbacks();

    static void on_SONVEK_ENGINE_STARTED(const char* eventExtraJson);
    static void on_SONVEK_ENGINE_STOPPED(const char* eventExtraJson);
    static void on_SONVEK_GROUP_CREATED(const char* pId, const char* eventExtraJson);
    static void on_SONVEK_GROUP_CREATE_FAILED(const char* pId, const char* eventExtraJson);
    static void on_SONVEK_GROUP_DELETED(const char* pId, const char* eventExtraJson);
    static void on_SONVEK_GROUP_CONNECTED(const char* pId, const char* eventExtraJson);
    static void on_SONVEK_GROUP_CONNECT_FAILED(const char* pId, const char* eventExtraJson);
    static void on_SONVEK_GROUP_DISCONNECTED(const char* pId, const char* eventExtraJson);
    static void on_SONVEK_GROUP_JOINED(const char* pId, const char* eventExtraJson);
    static void on_SONVEK_GROUP_JOIN_FAILED(const char* pId, const char* eventExtraJson);
    static void on_SONVEK_GROUP_LEFT(const char* pId, const char* eventExtraJson);
    static void on_SONVEK_BRIDGE_CREATED(const char* pId, const char* eventExtraJson);
    static void on_SONVEK_BRIDGE_CREATE_FAILED(const char* pId, const char* eventExtraJson);
    static void on_SONVEK_BRIDGE_DELETED(const char* pId, const char* eventExtraJson);
    static void on_SONVEK_GROUP_STATS_REPORT(const char* pId, const char* statsReportJson, const char* eventExtraJson);
    static void on_SONVEK_GROUP_STATS_REPORT_FAILED(const char* pId, const char* eventExtraJson);

    // Posts one group or bridge event's task; the task runs only when a tracker has that id.
    void postGroupEvent(const char* taskName, const char* pId, void (BridgeServer::*task)(GroupTracker& t));
    void postBridgeEvent(const char* taskName, const char* pId, void (BridgeServer::*task)(BridgeTracker& t));
    void groupCreated(GroupTracker& t);
    void groupCreateFailed(GroupTracker& t, int status);
    void groupDeleted(GroupTracker& t);
    void groupConnected(GroupTracker& t);
    void groupConnectFailed(GroupTracker& t);
    void groupDisconnected(GroupTracker& t);
    void groupJoined(GroupTracker& t);
    void groupJoinFailed(GroupTracker& t);
    void groupLeft(GroupTracker& t);
    void bridgeCreated(BridgeTracker& t);
    void bridgeCreateFailed(BridgeTracker& t, int status);
    void bridgeDeleted(BridgeTracker& t);

    // The bridging document's intake (on the watcher's thread) and its application on
    // "bridgeSrvMainQ".
    void processBridgingConfigurationContentChange(const uint8_t* data, size_t size);
    void queueBridgingConfiguration(const char* taskName, const char* refusal, const std::string& source,
                                    std::unique_ptr<ConfigurationObjects::BridgingConfiguration> doc);
    // source names the document in its refusal: its path, or '@' and the command.
    bool processBridgingConfiguration(ConfigurationObjects::BridgingConfiguration* pMC, const std::string& source);

    // The reconciliation of bridges and groups, on "bridgeSrvMainQ".
    GroupTracker* getTracker(const char* id) { return _trackers.getTracker(id); }
    BridgeTracker* getBridge(const char* id) { return _trackers.getBridge(id); }
    void checkOnBridges();
    void checkOnGroups();

    // The status report, on "bridgeSrvMainQ"; its command on "cmdLauncher".
    void produceStatusReportIfNeeded();
    void resetStats();

    std::atomic<bool> _running{false};      // written by start() and stop(), read by every thread
    TaskExecutor _te;                       // "bridgeSrvMainQ"
    PeriodicTimer _pt;                      // "mainTimer"
    TaskExecutor _cmdLauncherTe;            // "cmdLauncher"
    std::unique_ptr<::ExternalHealthCheckResponder> _ehcr;  // owned; null when none runs
    ConfigurationObjects::BridgingServerConfiguration _configuration;  // start() adjusts it in place
    std::unique_ptr<ContentWatcher> _bridgingConfigurationContentWatcher;  // owned; null when none
    std::mutex _watcherLock;                    // guards _bridgingConfigurationContentWatcher only
    Sys::ProcessMonitor _processMonitor;
    std::atomic<int> _deviceIdOfNullSpeaker{-1};
    std::atomic<bool> _engineStarted{false};    // between the engine-started and engine-stopped events
    SonvekSemaphore _engineStoppedSignal;       // raised by the engine-stopped event; stop() waits on it
    bool _configurationCheckRequired = false;   // "bridgeSrvMainQ" only, once start() has run
    BridgeTrackers _trackers;                   // "bridgeSrvMainQ" only
    std::atomic<uint64_t> _healthChecks{0};
    BridgeStatusReport _statusReport;           // "bridgeSrvMainQ" only
    std::atomic<bool> _reportCommandsCancelled{false};  // set by stop(): a report command under way ends
    Sys::SignalListener _checkConfigurationSignalListener;
};

// The one server of the process, for the engine's callbacks, which carry no context.
extern std::atomic<BridgeServer*> g_thisBridgeServerInstance;
