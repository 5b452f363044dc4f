// The engine's start and stop as far as its queues, pools, inbound processor admission and core
// timers go. The timer manager, database, timeline manager, discovery start, codec modules, audio
// system, housekeeper, watchdogs, groups, bridges and relay links join them with the engine's life.

#include "Engine.h"

#include "DiscoveryManager.h"
#include "EngineHostHooks.h"
#include "ILogger.h"
#include "InboundProcessorAdmission.h"

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr size_t BYTES_PER_MB = 1048576;
}

bool Engine::start()
{
    if (_started.load())
    {
        return true;
    }

    // Set before the start task is queued and cleared only in _internal_stop; a further start in
    // between returns true and changes nothing.
    _started.store(true);
    _nextStatusReportTs = 0;
    g_countOfInboundProcessors.exchange(0);

    _processMonitor.start();

    // A stop leaves both queues closed, so they must be opened again before the start task can be
    // submitted.
    _te->enableSubmissions();
    _slowIoTe->enableSubmissions();

    // Waits for the task, so the admission and pool limits are in place when start returns.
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
    // Widened before the multiplication: 4096 MB is 4294967296 bytes, which fits a 64-bit size_t
    // but would overflow a 32-bit product.
    _blobPacketPool.setMaxPooledBytes(static_cast<size_t>(t.maxPooledBlobMb) * BYTES_PER_MB);
    _blobPacketPool.setMaxPooledObjects(t.maxPooledBlobObjects);
    _blobPacketPool.setMaxActiveObjects(t.maxActiveBlobObjects);

    // Each pool gets the full limits for itself, so a maximum of 100 active buffers allows 200
    // across the two.
    for (BufferPool* pool : {&_inputAudioBufferPool, &_inboundPacketBufferPool})
    {
        pool->setMaxPooledBytes(static_cast<size_t>(t.maxPooledBufferMb) * BYTES_PER_MB);
        pool->setMaxPooledObjects(t.maxPooledBufferObjects);
        pool->setMaxActiveObjects(t.maxActiveBufferObjects);
    }
}

void Engine::stop()
{
    _processMonitor.stop();

    _te->submitAndWait(
        "stop",
        [this]() {
            _slowIoTe->disableSubmissions();
            _te->disableSubmissions();
            // The event is raised only if the engine was running, and after _internal_stop, so the
            // host hears of it once _started is already false.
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
    // Closes the queues itself, so it does not depend on the caller having done so.
    _te->disableSubmissions();
    _slowIoTe->disableSubmissions();
    _started.store(false);

    clearAllTimers();

    // The manager is stopped but not deleted, and the pointer stays set.
    if (_discoveryManager != nullptr)
    {
        _discoveryManager->stop();
    }

    if (g_logger) g_logger->d(TAG, "engine stopped @ _internal_stop");
}
