#include "BridgeServer.h"

#include "Crypto.h"
#include "Log.h"
#include "SonvekInterface.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"
#include "UtilsText.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

std::atomic<BridgeServer*> g_thisBridgeServerInstance{nullptr};

namespace
{
    const char* const TAG = "BridgeServer";
    constexpr uint64_t MAIN_TIMER_PERIOD_MS = 1000;
    constexpr int CMD_LAUNCHER_DRAIN_POLL_MS = 100;
    constexpr int SECS_CHECK_DEFAULT = 60;
    constexpr int SECS_CHECK_EXCESSIVE_BELOW = 30;
}

BridgeServer::BridgeServer(ConfigurationObjects::BridgingServerConfiguration* configuration)
{
    g_thisBridgeServerInstance = this;
    _configuration = *configuration;
    resetStats();
    registerCallbacks();
}

BridgeServer::~BridgeServer()
{
    stop();
    // The engine's table stays registered: an event that still came must not reach a deleted server.
    BridgeServer* me = this;
    g_thisBridgeServerInstance.compare_exchange_strong(me, nullptr);
}

bool BridgeServer::start()
{
    const ConfigurationObjects::FipsCryptoSettings& fips = _configuration.fipsCrypto;
    if (fips.enabled && !Crypto::setFipsEngine(fips.path.c_str(), fips.debug, fips.curves.c_str(), fips.ciphers.c_str()))
    {
        LOG_F(TAG, "failed to set FIPS crypto");
        return false;
    }

    _statusReport.resetSchedule();
    ConfigurationObjects::BridgingServerStatusReportConfiguration& report = _configuration.statusReport;
    if (report.enabled)
    {
        if (report.fileName.empty())
        {
            LOG_W(TAG, "status reporting disable due to no file name provided");
            report.enabled = false;
        }
        else if (report.intervalSecs <= 0)
        {
            report.intervalSecs = 1;
            LOG_W(TAG, "status reporting intervalSecs forced to %d seconds", report.intervalSecs);
        }
    }

    _te.setName("bridgeSrvMainQ");
    _te.start(TaskExecutor::DT_NORMAL);
    _cmdLauncherTe.setName("cmdLauncher");
    _cmdLauncherTe.start(TaskExecutor::DT_NORMAL);
    _processMonitor.start();
    startWatchdog();

    _running = true;
    // The first housekeeping pass after the engine has started reconciles, even before a document.
    _configurationCheckRequired = true;

    startExternalHealthCheckResponder();
    _pt.start("mainTimer", timerCallbackHelper, this, MAIN_TIMER_PERIOD_MS);
    settleBridgingDocumentSchedule();

    if (!_configuration.certStoreFileName.empty())
    {
        int rc = sonvekOpenCertStore(_configuration.certStoreFileName.c_str(),
                                     _configuration.certStorePasswordHex.c_str());
        if (rc != 0)
        {
            LOG_F(TAG, "sonvekOpenCertStore() failed with error code %d", rc);
            return false;
        }
    }

    // Headless whatever the document says: no timelines, audio without hardware, at a rate and in a
    // channel count that every group the bridge creates can take.
    ConfigurationObjects::EnginePolicy& policy = _configuration.enginePolicy;
    policy.timelines.enabled = false;
    policy.audio.enabled = true;
    policy.audio.hardwareEnabled = false;
    policy.audio.internalRate = 8000;
    policy.audio.internalChannels = 1;

    int rc = sonvekInitialize(policy.serialize(-1).c_str(), "{}", nullptr);
    if (rc != 0)
    {
        LOG_F(TAG, "sonvekInitialize() failed with error code %d", rc);
        return false;
    }
    rc = sonvekStart();
    if (rc != 0)
    {
        LOG_F(TAG, "sonvekStart() failed with error code %d", rc);
        return false;
    }
    // The first document is judged whole by the running engine, as every later one is, before
    // anything of it is made.
    startBridgingDocumentWatcher();

    startConfigurationCheckSignal();
    return true;
}

void BridgeServer::settleBridgingDocumentSchedule()
{
    const std::string& fn = _configuration.bridgingConfigurationFileName;
    const std::string& cmd = _configuration.bridgingConfigurationFileCommand;
    if (fn.empty() && cmd.empty())
    {
        return;
    }
    int& secs = _configuration.bridgingConfigurationFileCheckSecs;
    if (secs < 0)
    {
        secs = SECS_CHECK_DEFAULT;
        LOG_I(TAG, "setting bridgingConfigurationFileCheckSecs to %d seconds", secs);
    }
    if (secs >= 1 && secs < SECS_CHECK_EXCESSIVE_BELOW)
    {
        LOG_W(TAG, "bridgingConfigurationFileCheckSecs of %d seconds may cause excessive I/O", secs);
    }
}

void BridgeServer::startBridgingDocumentWatcher()
{
    const std::string& fn = _configuration.bridgingConfigurationFileName;
    const std::string& cmd = _configuration.bridgingConfigurationFileCommand;
    if (fn.empty() && cmd.empty())
    {
        return;
    }
    const int secs = _configuration.bridgingConfigurationFileCheckSecs;

    // The loader made the file name a path: it is only ever looked at, never run.
    std::unique_ptr<ContentWatcher> watcher(new ContentWatcher());
    if (!fn.empty())
    {
        watcher->startFile(
            fn.c_str(), secs, this,
            [](ContentWatcher* w, ContentWatcher::NotificationType_t, void* ctx, const unsigned char*, unsigned int) {
                static_cast<BridgeServer*>(ctx)->processBridgingConfigurationFileChange(w->getFileName());
            });
    }
    else
    {
        watcher->startCommand(cmd.c_str(), secs, this,
                       [](ContentWatcher*, ContentWatcher::NotificationType_t, void* ctx, const unsigned char* data,
                          unsigned int size) {
                           static_cast<BridgeServer*>(ctx)->processBridgingConfigurationContentChange(data, size);
                       });
    }
    std::lock_guard<std::mutex> g(_watcherLock);
    _bridgingConfigurationContentWatcher = std::move(watcher);
}

void BridgeServer::startConfigurationCheckSignal()
{
    if (_configuration.configurationCheckSignalName.empty())
    {
        LOG_W(TAG, "no configurationCheckSignalName provided - signalled change will not be supported");
        return;
    }
    std::string name = Utils::replaceString(_configuration.configurationCheckSignalName, "${id}", _configuration.id);
    name = Utils::replaceEnvPlaceHolders(name.c_str());
    // Named as POSIX names a semaphore, with its leading '/', which the system adds when it is left
    // out: the name logged is the one another process opens to post it.
    if (!name.empty() && name[0] != '/')
    {
        name = "/" + name;
    }
    LOG_I(TAG, "configuration check semaphore name is '%s'", name.c_str());
    if (!_checkConfigurationSignalListener.start(name.c_str(), cb_onCheckConfigurationSignalled, this))
    {
        LOG_E(TAG, "failed to start the configuration signal listener with a name of '%s'", name.c_str());
    }
}

void BridgeServer::startWatchdog()
{
    const ConfigurationObjects::WatchdogSettings& wd = _configuration.internals.watchdog;
    if (wd.enabled)
    {
        _te.startWatchdog(&wd);
    }
    else
    {
        LOG_W(TAG, "watchdog has been disabled in configuration");
    }
    _te.setSlowExecutionThresholdMs(static_cast<uint64_t>(wd.slowExecutionThresholdMs));
}

void BridgeServer::stopWatchdog()
{
    _te.stopWatchdog();
}

void BridgeServer::startExternalHealthCheckResponder()
{
    const ConfigurationObjects::ExternalHealthCheckResponder& cfg = _configuration.externalHealthCheckResponder;
    if (cfg.listenPort == 0)
    {
        return;
    }
    _ehcr.reset(new ExternalHealthCheckResponder(cfg.listenPort, cfg.immediateClose, this));
    if (!_ehcr->start())
    {
        LOG_E(TAG, "failed to start the external health check responder on port %d", cfg.listenPort);
        _ehcr->stop();
        _ehcr.reset();
    }
}

void BridgeServer::stopExternalHealthCheckResponder()
{
    if (_ehcr)
    {
        _ehcr->stop();
        _ehcr.reset();
    }
}

void BridgeServer::onExternalHealthCheck()
{
    _healthChecks++;
}

bool BridgeServer::timerCallbackHelper(void* ctx)
{
    return static_cast<BridgeServer*>(ctx)->timerCallback();
}

bool BridgeServer::timerCallback()
{
    if (_running)
    {
        if (!_te.submit("timerCallback", [this] {
                _te.addToCounter(qocTimer, 1);
                performHousekeeping();
            }))
        {
            LOG_F(TAG, "TaskExecutor enqueue failure for timerCallback()");
        }
    }
    return _running;
}

void BridgeServer::performHousekeeping()
{
    if (!_te.submit("performHousekeeping", [this] {
            _te.addToCounter(qocHousekeeping, 1);
            // A check asked for before the engine runs waits for it.
            if (!_engineStarted)
            {
                return;
            }
            produceStatusReportIfNeeded();
            if (_configurationCheckRequired)
            {
                checkOnBridges();
                checkOnGroups();
                _configurationCheckRequired = false;
            }
        }))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for performHousekeeping()");
    }
}

void BridgeServer::cb_onCheckConfigurationSignalled(const void* ctx)
{
    static_cast<BridgeServer*>(const_cast<void*>(ctx))->onCheckConfigurationSignalled();
}

void BridgeServer::onCheckConfigurationSignalled()
{
    LOG_D(TAG, "onCheckConfigurationSignalled");
    // The watcher looks at once, on its own thread: a changed file is read there once, whether the
    // signal or the next periodic look sees the change first, and a command is run again.
    std::lock_guard<std::mutex> g(_watcherLock);
    if (_bridgingConfigurationContentWatcher)
    {
        _bridgingConfigurationContentWatcher->issueWakeUp();
    }
}

void BridgeServer::stop()
{
    if (!_running)
    {
        return;
    }
    LOG_D(TAG, "stopping...");
    _running = false;
    // A report command under way is ended rather than awaited: it may run for 15 s, past the stop
    // monitor's limit. Those still queued return at once when "cmdLauncher" is drained below.
    _reportCommandsCancelled = true;

    _checkConfigurationSignalListener.stop();
    if (_engineStarted)
    {
        _engineStoppedSignal.reset();
        sonvekStop();
        // No limit here: the service entry's stop monitor ends a shutdown that hangs.
        _engineStoppedSignal.wait();
    }
    sonvekShutdown();
    // The engine's shutdown switches the process logger off, as it does for any host; this service
    // owns that logger, and its own lines up to the last one still belong in the log.
    if (g_logger != nullptr)
    {
        g_logger->enable();
    }

    std::unique_ptr<ContentWatcher> watcher;
    {
        std::lock_guard<std::mutex> g(_watcherLock);
        watcher = std::move(_bridgingConfigurationContentWatcher);
    }
    if (watcher)
    {
        watcher->cancel();
        watcher.reset();
    }
    _pt.stop();
    stopExternalHealthCheckResponder();
    doCleanup();
    _processMonitor.stop();
    stopWatchdog();

    _cmdLauncherTe.disableSubmissions();
    while (!_cmdLauncherTe.isIdle())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(CMD_LAUNCHER_DRAIN_POLL_MS));
    }
    _cmdLauncherTe.stop();
    _te.stop();
    LOG_D(TAG, "stopped");
}

void BridgeServer::doCleanup()
{
    // On the main queue: event tasks posted before the engine stopped may still be running there.
    if (!_te.submitAndWait("doCleanup", [this] { _trackers.forgetAll(); }))
    {
        _trackers.forgetAll();
    }
}
