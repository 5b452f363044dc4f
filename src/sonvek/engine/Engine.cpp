#include "Engine.h"

#include "DiscoveryManager.h"
#include "ILogger.h"
#include "RtpPayloadManager.h"
#include "UtilsClock.h"
#include "UtilsText.h"

#include <cstdlib>

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr const char* NULL_MISSION_ID = "{00000000-0000-0000-0000-000000000000}";
}

Engine::Engine()
{
    _te = new TaskExecutor();
    _te->setName("engineMainQ");
    _te->start(TaskExecutor::DT_HIGHEST);

    _slowIoTe = new TaskExecutor();
    _slowIoTe->setName("slowIo");
    _slowIoTe->start(TaskExecutor::DT_NORMAL);
}

Engine::~Engine() = default;

void Engine::performInitialization()
{
    _te->submitAndWait("performInitialization", [this]() { initialize(); }, 0, 0, -1);
}

void Engine::initialize()
{
    _primaryDatabase = nullptr;
    _databaseMaintenanceRequired = false;
    _discoveryManager = nullptr;
    _houseKeeperTimer = 0;
    _nextEngineAudioDeviceBaseId = 0;
    _nextEngineAudioDeviceId = 0;
    _nextEngineNetworkDeviceId = 0;
    _lastHouseKeeperTs.store(0);
    _missionId.clear();
    _pCertStore = nullptr;
    for (uint64_t& w : _sysFlags)
    {
        w = 0;
    }

    char buff[1024];
    if (Utils::copyEnvVar("SONVEK_SYS_FLAGS_0", buff, sizeof(buff)) && buff[0] != 0)
    {
        _sysFlags[SYSFLAG_INDEX_0] = static_cast<uint64_t>(strtoll(buff, nullptr, 10));
        if (g_logger) g_logger->i(TAG, "SONVEK_SYS_FLAGS_0 set to %llu",
                                  static_cast<unsigned long long>(_sysFlags[SYSFLAG_INDEX_0]));
    }

    _timelineManager = nullptr;
    _rtpPayloadManager = new RtpPayloadManager(this);

    _userIdentity.nodeId.clear();
    _userIdentity.userId.clear();
    _userIdentity.displayName.clear();
    _userIdentity.avatar.clear();
    _userIdentity.nodeId = Utils::makeUuidString();
    Utils::nodeIdFromString(_userIdentity.nodeId.c_str(), &_binaryNodeId);

    _discoveryManager = new DiscoveryManager();
    _discoveryManager->__add_a_reference();
    _discoveryManager->setTaskExecutor(_te);
    _discoveryManager->setPooledPacketAllocator(this);
    _discoveryManager->setDiscoveryListener(this);
    // The policy still holds its defaults here, and a later policy does not change this.
    _discoveryManager->multicastRejoinSecs = _policy.networking.multicastRejoinSecs;
    _discoveryManager->setAdvertisedNodeId(_userIdentity.nodeId.c_str());
    _discoveryManager->setAdvertisedTool((std::string("Sonvek Engine ") + VERSION_TEXT).c_str());

    _pKXN = nullptr;
    _pGN = nullptr;
    _pEN = nullptr;
    _pARN = nullptr;
    _pBN = nullptr;
    _houseKeeperRunning = false;
    _lastQueueCheck = 0;
    _lastDatabaseCleanup = 0;
    _databaseNeedsCleaning.exchange(true);
    _started.store(false);
    _nextGroupId = 0;
    _lastLeafRtCheck = 0;
    _lastTimelineManagerHousekeeping = 0;
    _lastTDiscoveryManagerHousekeeping = 0;
}

void Engine::setTempStoragePath(const char* pszTempStoragePath)
{
    _tempStoragePath = (pszTempStoragePath != nullptr) ? pszTempStoragePath : "";
}

void Engine::setCertStore(CertStore* pCertStore)
{
    _pCertStore = pCertStore;
}

void Engine::setUserIdentity(const char* pszJson)
{
    const std::string keptNodeId = _userIdentity.nodeId;

    if (!_userIdentity.deserialize(pszJson))
    {
        _userIdentity.nodeId.clear();
        _userIdentity.userId.clear();
        _userIdentity.displayName.clear();
        _userIdentity.avatar.clear();
        if (g_logger) g_logger->e(TAG, "invalid user identity json configuration");
    }

    if (_userIdentity.nodeId.empty())
    {
        _userIdentity.nodeId = keptNodeId;
    }

    if (!Utils::nodeIdFromString(_userIdentity.nodeId.c_str(), &_binaryNodeId))
    {
        if (g_logger) g_logger->e(TAG, "invalid user identity nodeId - not a GUID - resetting to '%s'",
                                  keptNodeId.c_str());
        _userIdentity.nodeId = keptNodeId;
        Utils::nodeIdFromString(_userIdentity.nodeId.c_str(), &_binaryNodeId);
    }

    if (_discoveryManager != nullptr)
    {
        _discoveryManager->setAdvertisedNodeId(_userIdentity.nodeId.c_str());
    }
}

bool Engine::setMissionId(const char* pszId)
{
    std::string id = (pszId != nullptr) ? pszId : NULL_MISSION_ID;
    bool stored = false;

    // A queue that refuses the task (a stopped engine) answers as if it had run it: only the
    // task itself can tell that the id was stored.
    _te->submitAndWait(
        "setMissionId",
        [this, &id, &stored]() {
            _missionId = id;
            stored = true;
        },
        0, 0, -1);
    return stored;
}

void Engine::performCleanup()
{
    _te->enableSubmissions();
    _te->submitAndWait("performCleanup", [this]() { deinitialize(); }, 0, 0, -1);

    _slowIoTe->stop();
    delete _slowIoTe;
    _slowIoTe = nullptr;

    _te->stop();
    delete _te;
    _te = nullptr;
}

void Engine::deinitialize()
{
    if (_discoveryManager != nullptr)
    {
        _discoveryManager->stop();
        _discoveryManager->__release_a_reference();
        _discoveryManager = nullptr;
    }

    _internal_stop();

    if (!_audioOutputs.empty())
    {
        if (g_logger) g_logger->w(TAG, "speakers are still active during deinitialize");
    }
    if (!_audioInputs.empty())
    {
        if (g_logger) g_logger->w(TAG, "microphones are still active during deinitialize");
    }
    releaseDevicesAtCleanup();

    delete _rtpPayloadManager;
    _rtpPayloadManager = nullptr;

    _rtpPacketPool.clear();
    _blobPacketPool.clear();

    std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
    clearAudioDeviceRegistry();
}

uint64_t Engine::getSysFlags(int index) const
{
    return (index >= 0 && index < SYSFLAG_WORD_COUNT) ? _sysFlags[index] : 0;
}

bool Engine::isSysFlagSet(int index, uint64_t flag) const
{
    return (getSysFlags(index) & flag) != 0;
}

int Engine::getInternalRate() const
{
    return _policy.audio.internalRate;
}

int Engine::getInternalChannels() const
{
    return _policy.audio.internalChannels;
}

RtpPayloadManager* Engine::getRtpPayloadManager()
{
    return _rtpPayloadManager;
}
