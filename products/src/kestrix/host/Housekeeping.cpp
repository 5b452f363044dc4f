/*
 * Turns a one-second timer into housekeeping passes on the main queue. A tick on the timer's
 * thread posts a small task, which counts the tick and queues the pass itself as a second task
 * with its own bucket. The pass then calls the server's parts one after another. The two clean-up
 * methods use the same queue but make their caller wait.
 */
#include "Housekeeping.h"

#include "Kestrix.h"
#include "Log.h"
#include "MdnsManager.h"
#include "QueueAssert.h"
#include "UtilsClock.h"

namespace
{
    const char* const TAG = "Kestrix";
}

void Housekeeping::start()
{
    _pt.start("mainTimer", timerCallbackHelper, this, 1000);
}

void Housekeeping::stop()
{
    _pt.stop();
}

bool Housekeeping::timerCallbackHelper(void* ctx)
{
    return static_cast<Housekeeping*>(ctx)->timerCallback();
}

bool Housekeeping::timerCallback()
{
    // Read once, so the decision to post and the value returned to the timer agree.
    const bool running = _kx.isRunning();
    if (running)
    {
        _kx.getMainQueue().submit("timerCallback", [this]() {
            _kx.getMainQueue().addToCounter(Kestrix::qocTimer, 1);
            performHousekeeping();
        });
    }
    return running;
}

void Housekeeping::performHousekeeping()
{
    bool queued = _kx.getMainQueue().submit(
        "performHousekeeping", [this]() { runHousekeeping(); }, TaskExecutor::QF_NORMAL_PRIORITY, 0,
        Kestrix::OPS_BUCKET_HOUSEKEEPING);
    if (!queued)
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for performHousekeeping()");
    }
}

void Housekeeping::runHousekeeping()
{
    // Accepted sockets are handled on this same queue, so a step that blocks here delays new links
    // as well; steps must stay short.
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    _kx.getMainQueue().addToCounter(Kestrix::qocHousekeeping, 1);
    _cpuLoadWarning.check(_kx.processMonitor().getSystemCpuPercentageUse(),
                          static_cast<double>(_kx.getConfiguration().limits.warnAtCpuThreshold), Utils::getTickMs());
    _kx.roundtrips().sendPeerRoundtripRequests();
    _kx.peerLinks().checkOnPendingOutbounds();
    _kx.loopDetection().checkIfDue();
    _kx.statusReport().produceStatusReportIfNeeded();
    _kx.linkGraph().produceLinkGraphIfNeeded();
    _kx.routeMap().produceRouteMapIfNeeded();
    // The advertiser is optional, hence the null test.
    if (MdnsManager* mdns = _kx.mdnsManager())
    {
        mdns->performHousekeeping();
    }
    _kx.discovery().performHousekeeping();
    _kx.getBufferPool()->performHousekeeping();
    if (g_showStatsInHousekeeping)
    {
        _kx.consoleViews().showStats();
    }
}

void Housekeeping::cleanupStreams()
{
    // Clearing the map as a queue task keeps it from running in the middle of a housekeeping pass.
    _kx.getMainQueue().submitAndWait(
        "cleanupStreams",
        [this]() {
            _kx.getMainQueue().addToCounter(Kestrix::qocConnection, 1);
            _kx.routingMap().clear();
        },
        TaskExecutor::QF_NORMAL_PRIORITY, 0, Kestrix::OPS_BUCKET_REGISTRATIONS);
}

void Housekeeping::cleanupConnections()
{
    _kx.getMainQueue().submitAndWait(
        "cleanupConnections",
        [this]() {
            _kx.getMainQueue().addToCounter(Kestrix::qocConnection, 1);
            _kx.reportsNeedRedrawing();
            // The links are stopped before the outboxes are freed, so the outboxes are not taken
            // from links that have not yet been told to stop.
            _kx.connections().stopAll();
            _kx.forwarding().freeOutboxes();
        },
        TaskExecutor::QF_NORMAL_PRIORITY, 0, Kestrix::OPS_BUCKET_CONNECTIONS);
}
