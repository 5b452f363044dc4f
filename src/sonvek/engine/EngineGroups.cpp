// The engine's group registry and the operations that change a group's life: creation, deletion,
// join, leave and reconfiguration, and the relay links that groups with the same relay
// configuration share. Every operation copies its arguments into a task on "engineMainQ"; the
// registry and the links' counters are touched there only.

#include "Engine.h"

#include "Crypto.h"
#include "EngineHostHooks.h"
#include "Group.h"
#include "ILogger.h"
#include "Leaf.h"
#include "RtpPayloadManager.h"
#include "TimelineManager.h"
#include "UtilsClock.h"

#include <algorithm>
#include <memory>

namespace
{
    // Keeps the groups in two maps that must stay in step, one by text id and one by number, and
    // holds a reference on each registered group. Creation completes the document from policy,
    // configures the group, attaches a relay link and registers the group last, so a failure
    // leaves the maps untouched. A link carries two counters: refCount counts the groups that own
    // it and decides when it is deleted, useCount counts the joined ones and decides when it runs.
    // Deletion removes the group from maps, links and other groups before it lets go of the
    // reference.
    const char* TAG = "Engine";

    // A relay link's stop comes this long after its last joined group has left, so a quick
    // rejoin keeps the connection.
    constexpr uint64_t LEAF_STOP_DELAY_MS = 5000;

    constexpr int DEFAULT_CLUSTER_CONNECTION_TIMEOUT_SECS = 5;
    constexpr int DEFAULT_CLUSTER_TRANSACTION_TIMEOUT_MS = 10000;

    std::string copyOf(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }

    // The application's own descriptor may name its certificates by reference, as the policy does.
    void resolveLocalCertificates(ConfigurationObjects::Kestrix& kx)
    {
        // attachLeafForGroup calls this on its own copy of the cluster and before its checks for
        // empty values, so the policy's certificates fill in just what is still empty afterwards.
        Crypto::finalizeCertPem(kx.certificate, Crypto::poLocal);
        Crypto::finalizeKeyPem(kx.certificateKey, Crypto::poLocal);
        for (std::string& ca : kx.caCertificates)
        {
            Crypto::finalizeCertPem(ca, Crypto::poLocal);
        }
    }
}

#define SV_SUBMIT(NAME, ...) _te->submit(NAME, __VA_ARGS__, TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX)

Group* Engine::getGroup(const char* pszId)
{
    // The guard is needed because the lookup builds a string key from pszId, which null does not
    // allow. The returned pointer is borrowed and good only until the group is deleted, so it
    // should not be kept beyond the task.
    if (pszId == nullptr)
    {
        return nullptr;
    }
    auto it = _groupsById.find(pszId);
    return (it != _groupsById.end()) ? it->second : nullptr;
}

Group* Engine::getGroup(uint64_t numericId)
{
    auto it = _groupsByKey.find(numericId);
    return (it != _groupsByKey.end()) ? it->second : nullptr;
}

std::vector<std::string> Engine::snapshotOfGroupIds()
{
    // The bulk operations walk this copy because _internal_deleteGroup erases from _groupsById,
    // which would invalidate an iterator over the map itself.
    std::vector<std::string> ids;
    ids.reserve(_groupsById.size());
    for (const auto& entry : _groupsById)
    {
        ids.push_back(entry.second->getId());
    }
    return ids;
}

// Only the first user starts the link. It also cancels a pending stop by setting the timestamp to
// 0: if the last group left at tick 20000, the stop is due at 25000, and a join at 23000 clears
// it. start() is called in that case too, although the link has not been stopped yet.
void Engine::connectLeaf(Leaf* l)
{
    const int before = l->useCount;
    l->useCount++;
    if (before == 0)
    {
        l->timestampWhenToStop = 0;
        l->start();
    }
}

// Stops nothing itself; it records the tick at which the stop falls due once the count runs out.
// The count is held at 0: an extra call would otherwise leave it at -1, and the next connectLeaf
// would see a value other than 0 and not start the link.
void Engine::disconnectLeaf(Leaf* l)
{
    const int before = l->useCount;
    l->useCount--;
    if (before <= 1)
    {
        l->useCount = 0;
        l->timestampWhenToStop = Utils::getTickMs() + LEAF_STOP_DELAY_MS;
    }
}

// The result is null when there is no timeline manager, so a caller must allow for a group without
// a timeline.
Timeline* Engine::allocateTimeline(const char* groupId, const char* groupName)
{
    if (_timelineManager == nullptr)
    {
        return nullptr;
    }
    return _timelineManager->allocateTimeline(groupId, groupName);
}

void Engine::createGroup(const char* pszJsonConfiguration)
{
    // The descriptor may carry the group's crypto password and relay keys.
    {
        std::string redacted = ConfigurationObjects::redactSecrets(copyOf(pszJsonConfiguration));
        logArguments("void Engine::createGroup(const char *)", "Group", redacted.c_str());
    }
    SV_SUBMIT("createGroup", [this, json = copyOf(pszJsonConfiguration)]() { runCreateGroup(json); });
}

// Runs the creation as one attempt. Each check sets detail.status before it throws, the handlers
// only log, and the part after them reports the failure; an empty message means that the cause has
// been logged already. created is set as the last step of the attempt, so any exception, also one
// from a library, counts as a failed creation.
void Engine::runCreateGroup(const std::string& json)
{
    typedef ConfigurationObjects::GroupCreationDetail Gcd;

    Gcd detail;
    std::string id;
    ConfigurationObjects::Group document;
    Group* group = nullptr;
    bool created = false;

    try
    {
        // A null configuration has become empty text in createGroup, so it is reported as csNoJson
        // and not as csInvalidJson.
        if (json.empty())
        {
            detail.status = Gcd::csNoJson;
            throw "createGroup/empty configuration";
        }
        if (!document.deserialize(json.c_str()))
        {
            detail.status = Gcd::csInvalidJson;
            throw "cannot deserialize group object";
        }
        // The parser's own mark decides, not the value, so a profile given explicitly is kept even
        // if it equals the default.
        if (!document._wasDeserialized_rtpProfile)
        {
            document.rtpProfile = _policy.networking.rtpProfile;
        }
        // Until here id is empty, so a failure for missing or unreadable JSON is reported with an
        // empty id.
        id = document.id;
        detail.id = id;

        if (!document.kestrixs.empty() && !document.kestrixCluster.kestrixs.empty())
        {
            detail.status = Gcd::csConflictingKxListAndCluster;
            throw "cannot have kestrixs and kestrixCluster";
        }

        if (document.stickyTidHangSecs <= 0)
        {
            document.stickyTidHangSecs = _policy.internals.stickyTidHangSecs;
        }

        // Comes before the registry lookup below, so a hardware id in the document still replaces
        // the 0 set here for an audio group.
        if (_policy.audio.android.engineMode == 1)
        {
            document.audio.inputId = 0;
            document.audio.outputId = 0;
            if (g_logger) g_logger->i(TAG, "NOTE: android audio input and output ids have overridden application-provided settings!");
        }

        // Without this check the assignment into the map below would overwrite the pointer to the
        // existing group, and its reference could no longer be released.
        if (getGroup(id.c_str()) != nullptr)
        {
            if (g_logger) g_logger->e(TAG, "createGroup/group '%s' already exists", id.c_str());
            detail.status = Gcd::csAlreadyExists;
            throw "";
        }

        if (document.type == ConfigurationObjects::Group::gtAudio)
        {
            typedef ConfigurationObjects::AudioDeviceDescriptor Add;
            std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
            auto lookup = [this](const std::string& hw, Add::Direction_t dir) {
                for (const auto& entry : _audioDeviceRegistry)
                {
                    const Add& d = entry.second->_descriptor;
                    if (d.direction == dir && d.hardwareId == hw)
                    {
                        return static_cast<int32_t>(d.deviceId);
                    }
                }
                // -1 stands for no match. Because the direction is compared as well, an output
                // device with the same hardware id does not satisfy an input lookup.
                return static_cast<int32_t>(-1);
            };
            if (!document.audio.inputHardwareId.empty())
            {
                document.audio.inputId = lookup(document.audio.inputHardwareId, Add::dirInput);
                if (document.audio.inputId == -1)
                {
                    detail.status = Gcd::csAudioInputDeviceNotFound;
                    throw "audio input device not found in registry";
                }
            }
            if (!document.audio.outputHardwareId.empty())
            {
                document.audio.outputId = lookup(document.audio.outputHardwareId, Add::dirOutput);
                if (document.audio.outputId == -1)
                {
                    detail.status = Gcd::csAudioOutputDeviceNotFound;
                    throw "audio output device not found in registry";
                }
            }
        }

        // Counted up before the outcome is known, so numbers may have gaps: if a creation takes 8
        // and then fails, the next group gets 9.
        _nextGroupId++;
        group = new Group();
        // The engine's own reference, given back either in the failure branch below or near the
        // end of _internal_deleteGroup.
        group->__add_a_reference();
        group->setTaskExecutor(_te);
        group->setEngine(this);
        group->setId(id.c_str());
        group->setNumericId(_nextGroupId);

        if (document.interfaceName.empty())
        {
            document.interfaceName = _policy.networking.defaultNic;
        }

        if (document.type == ConfigurationObjects::Group::gtAudio)
        {
            ConfigurationObjects::TxAudio& ta = document.txAudio;
            if (ta.enabled && !_rtpPayloadManager->isSupportedEncoder(ta.encoder))
            {
                if (g_logger) g_logger->e(TAG, "encoder %d is not supported on this platform", static_cast<int>(ta.encoder));
                detail.status = Gcd::csUnsupportedAudioEncoder;
                throw "";
            }
            // A key that came with the document is discarded. determineKey answers 0 for an
            // encoder it does not know, which fails the creation even if ta.enabled is false; with
            // neither an encoder nor a name the key stays 0 without an error.
            ta.internalKey = 0;
            if (ta.encoder != ConfigurationObjects::TxAudio::ctUnknown || !ta.encoderName.empty())
            {
                ta.internalKey = _rtpPayloadManager->determineKey(ta.encoder, ta.encoderName);
                if (ta.internalKey == 0)
                {
                    if (g_logger) g_logger->e(TAG, "unsupported audio encoder %d/%s", static_cast<int>(ta.encoder), ta.encoderName.c_str());
                    detail.status = Gcd::csUnsupportedAudioEncoder;
                    throw "";
                }
            }
        }

        Gcd::CreationStatus_t configureStatus = Gcd::csUndefined;
        if (!group->configure(&document, &configureStatus))
        {
            detail.status = configureStatus;
            if (g_logger) g_logger->e(TAG, "createGroup/failed configuration");
            throw "";
        }

        // The link comes after configure because attachLeafForGroup raises a refCount; a group
        // rejected by configure has taken none that would have to be returned.
        if (!document.kestrixs.empty() || !document.kestrixCluster.kestrixs.empty())
        {
            Leaf* leaf = attachLeafForGroup(document);
            group->addLeaf(leaf, _missionId.c_str());
        }
        created = true;
    }
    catch (const char* msg)
    {
        if (g_logger) g_logger->e(TAG, "createGroup/failed configuration: %s", msg);
    }
    catch (...)
    {
        if (g_logger) g_logger->e(TAG, "createGroup/failed configuration");
    }

    if (!created)
    {
        if (group != nullptr)
        {
            group->__release_a_reference();
        }
        if (_pGN != nullptr)
        {
            _pGN->onGroupCreateFailed(id.c_str(), detail.serializeWrapped(-1).c_str());
        }
        return;
    }

    // Both maps are filled before the created event goes out, so a lookup by id or by number
    // already finds the group at that point.
    _groupsById[id] = group;
    _groupsByKey[group->getNumericId()] = group;

    detail.status = Gcd::csOk;
    if (g_logger) g_logger->d(TAG, "createGroup/created group '%s'", id.c_str());
    if (_pGN != nullptr)
    {
        _pGN->onGroupCreated(id.c_str(), detail.serializeWrapped(-1).c_str());
    }

    updatePresenceForGroup(id.c_str());
    wireUpBridges();
}

// Turns the document's relay settings into a complete cluster, then shares a link that matches it
// or makes a new one. The defaults must be filled in before the comparison: existing links were
// configured with completed values, so an unfinished cluster could fail to match. The link is not
// started here; connectLeaf does that.
Leaf* Engine::attachLeafForGroup(const ConfigurationObjects::Group& document)
{
    ConfigurationObjects::KestrixCluster cluster;
    if (!document.kestrixCluster.kestrixs.empty())
    {
        cluster = document.kestrixCluster;
    }
    else
    {
        cluster.connectionStrategy = _policy.internals.kxClusterStrategy;
        cluster.rolloverSecs = _policy.internals.kxClusterRolloverSecs;
        cluster.connectionTimeoutSecs = DEFAULT_CLUSTER_CONNECTION_TIMEOUT_SECS;
        cluster.transactionTimeoutMs = DEFAULT_CLUSTER_TRANSACTION_TIMEOUT_MS;
        cluster.kestrixs = document.kestrixs;
    }

    // Matters for a cluster given in the document, since the one built above already has 5 seconds
    // and 10000 ms. It must precede the loop, where an entry takes over the cluster's value: with
    // 0 in both, the entry ends up with the policy's timeout.
    if (cluster.connectionTimeoutSecs <= 0)
    {
        cluster.connectionTimeoutSecs = _policy.internals.kxConnectionTimeoutSecs;
    }
    if (cluster.transactionTimeoutMs <= 0)
    {
        cluster.transactionTimeoutMs = _policy.internals.kxTransactionTimeoutMs;
    }

    const char* gid = document.id.c_str();
    for (ConfigurationObjects::Kestrix& kx : cluster.kestrixs)
    {
        const char* host = kx.host.address.c_str();
        const int port = kx.host.port;
        resolveLocalCertificates(kx);
        // Certificate and key are replaced together even if just one is missing, because a private
        // key works only with its own certificate.
        if (kx.certificate.empty() || kx.certificateKey.empty())
        {
            if (g_logger) g_logger->d(TAG, "assigning default certificate for %s kestrix connection to '%s:%d'", gid, host, port);
            kx.certificate = _policy.security.certificate.certificate;
            kx.certificateKey = _policy.security.certificate.key;
        }
        if (kx.caCertificates.empty())
        {
            if (g_logger) g_logger->d(TAG, "assigning default CA certificates for %s kestrix connection to '%s:%d'", gid, host, port);
            for (const std::string& ca : _policy.security.caCertificates)
            {
                kx.caCertificates.push_back(ca);
            }
        }
        if (kx.connectionTimeoutSecs <= 0)
        {
            if (g_logger) g_logger->d(TAG, "assigning cluster connectionTimeoutSecs of %d for %s kestrix connection to '%s:%d'",
                                      cluster.connectionTimeoutSecs, gid, host, port);
            kx.connectionTimeoutSecs = cluster.connectionTimeoutSecs;
        }
        if (kx.transactionTimeoutMs <= 0)
        {
            if (g_logger) g_logger->d(TAG, "assigning cluster transactionTimeoutMs of %d for %s kestrix connection to '%s:%d'",
                                      cluster.transactionTimeoutMs, gid, host, port);
            kx.transactionTimeoutMs = cluster.transactionTimeoutMs;
        }
    }

    for (Leaf* l : _leaves)
    {
        if (l->matchesConfiguration(&cluster))
        {
            if (g_logger) g_logger->d(TAG, "createGroup/incrementing use count for unicast leaf");
            // One more group owns this link. _internal_deleteGroup takes the count back and
            // deletes the link when it goes from 1 to 0.
            l->refCount++;
            return l;
        }
    }

    if (g_logger) g_logger->d(TAG, "createGroup/creating unicast leaf");
    Leaf* leaf = new Leaf(this, nullptr, _userIdentity.nodeId.c_str(), _userIdentity.nodeId.c_str());
    leaf->setIpAddressResolutionPolicy(_policy.networking.addressResolutionPolicy);
    leaf->setMaxBufferPoolSize(_policy.internals.tuning.maxPooledBufferObjects);
    leaf->setMaxActiveBuffers(_policy.internals.tuning.maxActiveBufferObjects);
    leaf->configure(&cluster);
    leaf->setUdpStreamingParams(_policy.networking.kxUdpStreaming);
    leaf->refCount = 1;
    _leaves.push_back(leaf);
    return leaf;
}

void Engine::deleteGroup(const char* pszId)
{
    SV_SUBMIT("deleteGroup", [this, id = copyOf(pszId)]() { _internal_deleteGroup(id.c_str()); });
}

void Engine::deleteAllGroups()
{
    // One task takes the snapshot and deletes what is in it, so the list reflects the groups at
    // run time, not at the moment of the call.
    SV_SUBMIT("deleteAllGroups", [this]() {
        for (const std::string& id : snapshotOfGroupIds())
        {
            _internal_deleteGroup(id.c_str());
        }
    });
}

void Engine::_internal_deleteGroup(const char* pszId)
{
    Group* group = getGroup(pszId);
    if (group == nullptr)
    {
        if (g_logger) g_logger->d(TAG, "deleteGroup/group '%s' not found", pszId);
        return;
    }

    // The id text belongs to the group, which may be gone before the last notification.
    const std::string id = pszId;
    if (g_logger) g_logger->d(TAG, "deleteGroup/deleting group '%s'", id.c_str());

    group->leave(false);

    // Called directly rather than posted: an event posted now would run after this task, when the
    // id no longer names a group, and be dropped.
    _internal_onGroupLeft(id.c_str(), nullptr);
    _internal_onGroupDisconnected(id.c_str(), nullptr);

    _groupsByKey.erase(group->getNumericId());
    _groupsById.erase(id);
    if (group->isPcmPowerTracked())
    {
        onPcmPowerTrackedGroupRemoved();
    }

    std::list<Leaf*> groupLeaves;
    group->getLeaves(groupLeaves);
    for (Leaf* l : groupLeaves)
    {
        auto it = std::find(_leaves.begin(), _leaves.end(), l);
        if (it == _leaves.end())
        {
            continue;
        }
        // The last owner's link is stopped and deleted at once, without the delay that
        // disconnectLeaf allows. With a refCount of 2 it drops to 1 and the link stays for the
        // other group.
        const int before = l->refCount;
        l->refCount--;
        if (before <= 1)
        {
            if (g_logger) g_logger->d(TAG, "deleteGroup/deleting unicast leaf");
            l->stop();
            _leaves.erase(it);
            delete l;
        }
    }

    if (_timelineManager != nullptr)
    {
        _timelineManager->unloadGroupTimeline(id.c_str());
    }

    // The group is out of the map by now, so the loop visits only the others; presence groups it
    // has an affinity with drop their entry for it.
    for (auto& entry : _groupsById)
    {
        Group* other = entry.second;
        if (other->getType() == ConfigurationObjects::Group::gtPresence && group->hasPresenceGroupAffinity(other->getId()))
        {
            other->removeGroupPresence(id.c_str());
        }
    }

    // Other groups' target lists hold plain pointers: the group leaves every one of them, and lets
    // go of its own transmitters and bridging tick, before its reference is released.
    group->clearBridgingTargets();
    group->removeAllTransmitters();
    wireUpBridges();

    // May destroy the group, so from here on only the copied id is used.
    group->__release_a_reference();

    if (_pGN != nullptr)
    {
        _pGN->onGroupDeleted(id.c_str(), nullptr);
    }
}

void Engine::joinGroup(const char* pszId)
{
    SV_SUBMIT("joinGroup", [this, id = copyOf(pszId)]() { runJoinGroup(id); });
}

void Engine::runJoinGroup(const std::string& id)
{
    Group* group = getGroup(id.c_str());
    if (group == nullptr)
    {
        if (g_logger) g_logger->w(TAG, "joinGroup/group '%s' not found", id.c_str());
        if (_pGN != nullptr)
        {
            _pGN->onGroupJoinFailed(id.c_str(), nullptr);
        }
        return;
    }
    if (g_logger) g_logger->d(TAG, "joinGroup/joining group '%s'", id.c_str());
    group->join();
}

void Engine::leaveGroup(const char* pszId)
{
    SV_SUBMIT("leaveGroup", [this, id = copyOf(pszId)]() { _internal_leaveGroup(id.c_str()); });
}

void Engine::leaveAllGroups()
{
    SV_SUBMIT("leaveAllGroups", [this]() {
        for (const std::string& id : snapshotOfGroupIds())
        {
            _internal_leaveGroup(id.c_str());
        }
    });
}

void Engine::_internal_leaveGroup(const char* pszId)
{
    Group* group = getGroup(pszId);
    if (group == nullptr)
    {
        if (g_logger) g_logger->d(TAG, "leaveGroup/group '%s' not found", pszId);
        return;
    }
    if (g_logger) g_logger->d(TAG, "leaveGroup/leaving group '%s'", pszId);
    group->leave(true);
    if (group->_stateGroupJoinedNotification)
    {
        // Leaving a group whose flag is not set raises no event here, so a second leave stays
        // silent. The flag is cleared even without a subscriber.
        group->_stateGroupJoinedNotification = false;
        if (_pGN != nullptr)
        {
            _pGN->onGroupLeft(pszId, nullptr);
        }
    }
}

void Engine::reconfigureGroup(const char* pszId, const char* pszJsonParams)
{
    SV_SUBMIT("reconfigureGroup", [this, id = copyOf(pszId), json = copyOf(pszJsonParams)]() {
        runReconfigureGroup(id, json);
    });
}

// Ends in one event per request if there is a subscriber: ok stays false for unreadable JSON and
// for an unknown id, and detail.status tells the two apart. The JSON is checked first, so a bad
// document for an unknown group yields rsInvalidJson.
void Engine::runReconfigureGroup(const std::string& id, const std::string& json)
{
    typedef ConfigurationObjects::GroupReconfigurationDetail Grd;

    Grd detail;
    detail.status = Grd::rsUndefined;
    bool ok = false;
    ConfigurationObjects::Group cfg;

    if (!cfg.deserialize(json.c_str()))
    {
        detail.status = Grd::rsInvalidJson;
    }
    else
    {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "reconfigureGroup/group '%s' not found", id.c_str());
            detail.status = Grd::rsDoesNotExist;
        }
        else
        {
            if (g_logger) g_logger->d(TAG, "reconfigureGroup group '%s'", id.c_str());
            // reconfigure gets the address of the status field itself, so whatever it writes there
            // goes out with either event below.
            ok = group->reconfigure(&cfg, &detail.status);
        }
    }

    if (_pGN == nullptr)
    {
        return;
    }
    const std::string text = detail.serializeWrapped(-1);
    if (ok)
    {
        _pGN->onGroupReconfigured(id.c_str(), text.c_str());
    }
    else
    {
        _pGN->onGroupReconfigurationFailed(id.c_str(), text.c_str());
    }
}
