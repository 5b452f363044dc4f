#pragma once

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

// The core of the bridge service: runs the voice engine headless through its C API and keeps the
// service's queues, timer, health-check responder, bridging document watcher and configuration-check
// signal around it. One per process.
//
// Queues: "bridgeSrvMainQ" (_te) runs the housekeeping pass, the document intake and the engine's
// event tasks; "cmdLauncher" runs the status report's command. start() and stop() run on the
// caller's thread; the engine-started and engine-stopped events arrive on the engine's notification
// thread.
class BridgeServer : public IExternalHealthCheckNotifications
{
public:
    // The engine's fixed id of its null speaker, the audio output of every group the bridge creates.
    static constexpr const char* NULL_SPEAKER_NAME = "76964560-4910-4523-9F06-0CA9ADCB7490";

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

    // The console views.
    void showStats();
    void showBridges();
    void showConfiguration();

    // The engine's events of a running engine, as its notification thread delivers them.
    void onEngineStarted(const char* eventExtraJson);
    void onEngineStopped(const char* eventExtraJson);

private:
    void startWatchdog();
    void stopWatchdog();
    void startExternalHealthCheckResponder();
    void stopExternalHealthCheckResponder();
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

    // The bridging document's intake and the reconciliation of bridges and groups.
    void processBridgingConfigurationFileChange(const char* fn);
    void processBridgingConfigurationContentChange(const uint8_t* data, size_t size);
    void checkOnBridges();
    void checkOnGroups();

    // The status report.
    void produceStatusReportIfNeeded();
    void resetStats();

    std::atomic<bool> _running{false};      // written by start() and stop(), read by every thread
    TaskExecutor _te;                       // "bridgeSrvMainQ"
    PeriodicTimer _pt;                      // "mainTimer"
    TaskExecutor _cmdLauncherTe;            // "cmdLauncher"
    std::unique_ptr<ExternalHealthCheckResponder> _ehcr;    // owned; null when none runs
    ConfigurationObjects::BridgingServerConfiguration _configuration;  // start() adjusts it in place
    uint64_t _nextStatusReportTs = 0;       // "bridgeSrvMainQ" only
    std::unique_ptr<ContentWatcher> _bridgingConfigurationContentWatcher;  // owned; null when none
    bool _hasBridgingDocumentWatcher = false;   // set by start(), then only read: the queue's view of the watcher
    Sys::ProcessMonitor _processMonitor;
    std::atomic<int> _deviceIdOfNullSpeaker{-1};
    std::atomic<bool> _engineStarted{false};    // between the engine-started and engine-stopped events
    SonvekSemaphore _engineStoppedSignal;       // raised by the engine-stopped event; stop() waits on it
    bool _configurationCheckRequired = false;   // "bridgeSrvMainQ" only, once start() has run
    std::atomic<uint64_t> _healthChecks{0};
    Sys::SignalListener _checkConfigurationSignalListener;
};

// The one server of the process, for the engine's callbacks, which carry no context.
extern std::atomic<BridgeServer*> g_thisBridgeServerInstance;
