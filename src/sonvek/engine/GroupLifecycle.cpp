/*
 * Creates, deletes, joins, leaves and reconfigures groups on behalf of the host. The public calls
 * copy their text into a task for the main queue, and the run and Now methods do the work there,
 * asserting that queue. Creation passes the document through a chain of checks, each answering
 * with an empty string or a reason, and registers the group only when all have passed;
 * creationRefusals runs part of that chain without building a group. Deletion takes the group
 * apart in a fixed order, with some host events sent while it is still registered and the last one
 * after its reference is dropped.
 */
#include "GroupLifecycle.h"

#include "AudioDeviceRegistry.h"
#include "BridgeRegistry.h"
#include "EngineCodecs.h"
#include "EngineEvents.h"
#include "EngineHostHooks.h"
#include "EnginePresence.h"
#include "EngineSettings.h"
#include "EngineText.h"
#include "EngineTimelines.h"
#include "Group.h"
#include "GroupEndpoints.h"
#include "GroupEventDispatch.h"
#include "GroupPcmPower.h"
#include "GroupRegistry.h"
#include "IGroupNotifications.h"
#include "Log.h"
#include "QueueAssert.h"
#include "RelayLinks.h"
#include "RtpPayloadManager.h"

#include <list>

using EngineText::copyOf;

namespace
{
    constexpr const char* TAG = "Engine";
}

GroupLifecycle::GroupLifecycle(TaskExecutor& mainQueue, IGroupEngine& engine, const Neighbours_t& neighbours)
    : _te(mainQueue), _engine(engine), _n(neighbours)
{
}

void GroupLifecycle::createGroup(const char* pszJsonConfiguration)
{
    // The descriptor may carry the group's crypto password and relay keys.
    {
        std::string redacted = ConfigurationObjects::redactSecrets(copyOf(pszJsonConfiguration));
        logArguments("void Engine::createGroup(const char *)", "Group", redacted.c_str());
    }
    // The text is copied because the task runs later, when the caller's pointer may no longer be
    // valid. The task holds a plain this, so the object has to outlive whatever is still queued.
    _te.submit("createGroup", [this, json = copyOf(pszJsonConfiguration)]() { runCreateGroup(json); });
}

// Parses the document and fills in policy defaults. An empty return means success; otherwise the
// text is the reason and detail.status the matching code. detail.id is set only after parsing
// succeeds, so a refusal for empty or invalid JSON carries no id.
std::string GroupLifecycle::readGroupDocument(const std::string& json, ConfigurationObjects::Group& document,
                                              Gcd& detail)
{
    const ConfigurationObjects::EnginePolicy& policy = _n.settings.policy();
    if (json.empty())
    {
        detail.status = Gcd::csNoJson;
        return "the document is empty";
    }
    if (!document.deserialize(json.c_str()))
    {
        detail.status = Gcd::csInvalidJson;
        return "cannot deserialize group object";
    }
    // The flag tells a profile that was given from one that was left out, which the values alone
    // could not.
    if (!document._wasDeserialized_rtpProfile)
    {
        document.rtpProfile = policy.networking.rtpProfile;
    }
    detail.id = document.id;

    if (!document.kestrixs.empty() && !document.kestrixCluster.kestrixs.empty())
    {
        detail.status = Gcd::csConflictingKxListAndCluster;
        return "cannot have kestrixs and kestrixCluster";
    }

    // Zero and negative both count as not set: 0 or -5 takes the policy's value, 3 is kept.
    if (document.stickyTidHangSecs <= 0)
    {
        document.stickyTidHangSecs = policy.internals.stickyTidHangSecs;
    }

    // This runs before resolveAudioHardware, so for an audio group a hardware id in the document
    // still replaces the 0 set here.
    if (policy.audio.android.engineMode == 1)
    {
        document.audio.inputId = 0;
        document.audio.outputId = 0;
        LOG_I(TAG, "NOTE: android audio input and output ids have overridden application-provided settings!");
    }
    return std::string();
}

// An audio group may name its devices by hardware id; they must be in the registry.
std::string GroupLifecycle::resolveAudioHardware(ConfigurationObjects::Group& document, Gcd& detail)
{
    typedef ConfigurationObjects::AudioDeviceDescriptor Add;
    if (document.type != ConfigurationObjects::Group::gtAudio)
    {
        return std::string();
    }
    if (!document.audio.inputHardwareId.empty())
    {
        // The result goes into the document before it is tested, so a refused document is left
        // with -1 as its device id.
        document.audio.inputId = _n.audioDevices.findDeviceId(document.audio.inputHardwareId, Add::dirInput);
        if (document.audio.inputId == -1)
        {
            detail.status = Gcd::csAudioInputDeviceNotFound;
            return "audio input device not found in registry: '" + document.audio.inputHardwareId + "'";
        }
    }
    if (!document.audio.outputHardwareId.empty())
    {
        document.audio.outputId = _n.audioDevices.findDeviceId(document.audio.outputHardwareId, Add::dirOutput);
        if (document.audio.outputId == -1)
        {
            detail.status = Gcd::csAudioOutputDeviceNotFound;
            return "audio output device not found in registry: '" + document.audio.outputHardwareId + "'";
        }
    }
    return std::string();
}

// Runs two separate tests. Support is asked only when transmit is enabled, but the key is looked
// up whenever an encoder or a name is given, so a document with transmit off is still refused if
// its encoder has no key. With transmit off, ctUnknown and no name, it passes with key 0.
std::string GroupLifecycle::checkTxEncoder(ConfigurationObjects::Group& document, Gcd& detail)
{
    if (document.type != ConfigurationObjects::Group::gtAudio)
    {
        return std::string();
    }
    RtpPayloadManager* map = _n.codecs.map();
    ConfigurationObjects::TxAudio& ta = document.txAudio;
    if (ta.enabled && !map->isSupportedEncoder(ta.encoder))
    {
        detail.status = Gcd::csUnsupportedAudioEncoder;
        return "encoder " + std::to_string(static_cast<int>(ta.encoder)) + " is not supported on this platform";
    }
    // Clears whatever the document brought along. 0 means no key, and is also how determineKey
    // reports that it found none.
    ta.internalKey = 0;
    if (ta.encoder != ConfigurationObjects::TxAudio::ctUnknown || !ta.encoderName.empty())
    {
        ta.internalKey = map->determineKey(ta.encoder, ta.encoderName);
        if (ta.internalKey == 0)
        {
            detail.status = Gcd::csUnsupportedAudioEncoder;
            return "unsupported audio encoder " + std::to_string(static_cast<int>(ta.encoder)) + "/" + ta.encoderName;
        }
    }
    return std::string();
}

std::string GroupLifecycle::checkAddresses(const ConfigurationObjects::Group& document, Gcd& detail)
{
    std::string fault = GroupEndpoints::addressFault(document);
    if (!fault.empty())
    {
        detail.status = Gcd::csInvalidConfiguration;
    }
    return fault;
}

// Shared by creationRefusals and runCreateGroup so both word a refusal alike. Id "g1" gives
// "createGroup/failed configuration: group 'g1': " and the reason; without an id the group part is
// left out.
std::string GroupLifecycle::refusalLine(const std::string& id, const std::string& why)
{
    return id.empty() ? "createGroup/failed configuration: " + why
                      : "createGroup/failed configuration: group '" + id + "': " + why;
}

// Returns one entry for each input, in input order, empty where these checks found nothing. The
// documents list skips unreadable inputs, so its indexes can shift: three inputs with the second
// empty give three refusals but two documents. An id already in use, the bridges' refusal and the
// group's own configure are not tried here, so an empty entry does not promise that creation
// succeeds.
std::vector<std::string> GroupLifecycle::creationRefusals(const std::vector<std::string>& jsons,
                                                          std::vector<ConfigurationObjects::Group>* documents)
{
    SV_ASSERT_ON_QUEUE(&_te);
    std::vector<std::string> refusals;
    refusals.reserve(jsons.size());
    if (documents != nullptr)
    {
        documents->reserve(jsons.size());
    }
    for (const std::string& json : jsons)
    {
        // The steps createGroup takes before it builds anything, in its order.
        Gcd detail;
        ConfigurationObjects::Group document;
        std::string why = readGroupDocument(json, document, detail);
        if (why.empty())
        {
            why = resolveAudioHardware(document, detail);
        }
        // Filled in even after a refusal, because a readable document is handed to the caller
        // either way.
        if (document.interfaceName.empty())
        {
            document.interfaceName = _n.settings.policy().networking.defaultNic;
        }
        if (why.empty())
        {
            why = checkTxEncoder(document, detail);
        }
        if (why.empty())
        {
            why = checkAddresses(document, detail);
        }
        const bool read = detail.status != Gcd::csNoJson && detail.status != Gcd::csInvalidJson;
        if (read && documents != nullptr)
        {
            // The document is moved from here on; the refusal line below uses detail.id, which is
            // a copy.
            documents->push_back(std::move(document));
        }
        refusals.push_back(why.empty() ? why : refusalLine(detail.id, why));
    }
    return refusals;
}

// The failure text is the gate: each step runs only while it is empty, so the first refusal is the
// one reported and later steps are skipped.
void GroupLifecycle::runCreateGroup(const std::string& json)
{
    SV_ASSERT_ON_QUEUE(&_te);
    Gcd detail;
    ConfigurationObjects::Group document;
    RefPtr<Group> group;

    std::string failure = readGroupDocument(json, document, detail);
    const std::string id = document.id;
    if (failure.empty() && _n.groups.find(id.c_str()) != nullptr)
    {
        detail.status = Gcd::csAlreadyExists;
        failure = "a group of that id exists already";
    }
    if (failure.empty())
    {
        failure = resolveAudioHardware(document, detail);
    }
    if (failure.empty())
    {
        group = RefPtr<Group>(new Group());
        group->setTaskExecutor(&_te);
        group->setEngine(&_engine);
        group->setId(id.c_str());
        // The number is drawn before the encoder, address, bridge and configure steps, so a group
        // refused by one of them has already taken one.
        group->setNumericId(_n.groups.nextNumericId());
        if (document.interfaceName.empty())
        {
            document.interfaceName = _n.settings.policy().networking.defaultNic;
        }
        failure = checkTxEncoder(document, detail);
    }
    if (failure.empty())
    {
        failure = checkAddresses(document, detail);
    }
    if (failure.empty())
    {
        failure = _n.bridges.groupRefusal(document);
        if (!failure.empty())
        {
            // groupRefusal gives only a text, so the status is set here; configure below reports
            // its own, which is passed on to the host.
            detail.status = Gcd::csInvalidConfiguration;
        }
    }
    if (failure.empty())
    {
        Gcd::CreationStatus_t configureStatus = Gcd::csUndefined;
        if (!group->configure(&document, &configureStatus))
        {
            detail.status = configureStatus;
            failure = "its configuration was refused with status " + std::to_string(static_cast<int>(configureStatus));
        }
    }

    IGroupNotifications* gn = _n.events.groupSubscriber();
    if (!failure.empty())
    {
        // One line names the group and says why: the host's event carries only a status.
        LOG_E(TAG, "%s", refusalLine(detail.id, failure).c_str());
        group.reset();
        if (gn != nullptr)
        {
            // The serialized text is a temporary that lives only until this call returns.
            gn->onGroupCreateFailed(detail.id.c_str(), detail.serializeWrapped(-1).c_str());
        }
        return;
    }

    // At most one of the two lists is filled, as readGroupDocument refuses both together. The leaf
    // is attached only after the last check, so a refused group leaves none behind.
    if (!document.kestrixs.empty() || !document.kestrixCluster.kestrixs.empty())
    {
        group->addLeaf(_n.relayLinks.attachLeafForGroup(document), _n.settings.missionId().c_str());
    }

    // Registration comes before the created event and the presence update, as both are given only
    // the id and the group must be findable by it.
    _n.groups.add(group);

    detail.status = Gcd::csOk;
    LOG_D(TAG, "createGroup/created group '%s'", id.c_str());
    if (gn != nullptr)
    {
        gn->onGroupCreated(id.c_str(), detail.serializeWrapped(-1).c_str());
    }

    _n.presence.updatePresenceForGroup(id.c_str());
    // The set of registered groups has changed, so the bridges are wired again; deleteGroupNow
    // does the same.
    _n.bridges.wireUpBridges();
}

void GroupLifecycle::deleteGroup(const char* pszId)
{
    _te.submit("deleteGroup", [this, id = copyOf(pszId)]() { deleteGroupNow(id.c_str()); });
}

void GroupLifecycle::deleteAllGroups()
{
    _te.submit("deleteAllGroups", [this]() { deleteAllGroupsNow(); });
}

void GroupLifecycle::deleteAllGroupsNow()
{
    SV_ASSERT_ON_QUEUE(&_te);
    // Walks a snapshot because deleteGroupNow removes entries from the registry during the loop.
    for (const std::string& id : _n.groups.snapshotOfIds())
    {
        deleteGroupNow(id.c_str());
    }
}

void GroupLifecycle::deleteGroupNow(const char* pszId)
{
    SV_ASSERT_ON_QUEUE(&_te);
    Group* found = _n.groups.find(pszId);
    if (found == nullptr)
    {
        LOG_D(TAG, "deleteGroup/group '%s' not found", pszId);
        return;
    }

    // The id text belongs to the group, which may be gone before the last notification.
    const std::string id = pszId;
    LOG_D(TAG, "deleteGroup/deleting group '%s'", id.c_str());

    found->leave(false);

    // Delivered directly instead of posted: a posted event looks the group up when its task runs,
    // and by then it would be gone from the registry and the event dropped.
    _n.groupEvents.deliverGroupLeft(id.c_str(), nullptr);
    _n.groupEvents.deliverGroupDisconnected(id.c_str(), nullptr);

    // The returned reference keeps the group alive for the rest of the teardown, while lookups by
    // id no longer find it.
    RefPtr<Group> group = _n.groups.remove(id);
    if (group->isPcmPowerTracked())
    {
        _n.pcmPower.onPcmPowerTrackedGroupRemoved();
    }

    // The leaves are collected as plain pointers and released while the group is still held.
    std::list<Leaf*> groupLeaves;
    group->getLeaves(groupLeaves);
    _n.relayLinks.releaseLeavesOfGroup(groupLeaves);

    _n.timelines.unloadGroupTimeline(id.c_str());
    _n.presence.removeGroupFromPresenceGroups(*group, id);

    // Other groups' target lists hold plain pointers: the group leaves every one of them, and lets
    // go of its own transmitters and bridging tick, before its reference is released.
    group->clearBridgingTargets();
    group->removeAllTransmitters();
    _n.bridges.wireUpBridges();

    group.reset();

    IGroupNotifications* gn = _n.events.groupSubscriber();
    if (gn != nullptr)
    {
        gn->onGroupDeleted(id.c_str(), nullptr);
    }
}

void GroupLifecycle::joinGroup(const char* pszId)
{
    _te.submit("joinGroup", [this, id = copyOf(pszId)]() { runJoinGroup(id); });
}

// A missing group is reported to the host as a failed join, whereas deleting or leaving one only
// writes a debug line. When the group exists, this method itself sends the host nothing.
void GroupLifecycle::runJoinGroup(const std::string& id)
{
    SV_ASSERT_ON_QUEUE(&_te);
    Group* group = _n.groups.find(id.c_str());
    if (group == nullptr)
    {
        LOG_W(TAG, "joinGroup/group '%s' not found", id.c_str());
        IGroupNotifications* gn = _n.events.groupSubscriber();
        if (gn != nullptr)
        {
            gn->onGroupJoinFailed(id.c_str(), nullptr);
        }
        return;
    }
    LOG_D(TAG, "joinGroup/joining group '%s'", id.c_str());
    group->join();
}

void GroupLifecycle::leaveGroup(const char* pszId)
{
    _te.submit("leaveGroup", [this, id = copyOf(pszId)]() { leaveGroupNow(id.c_str()); });
}

void GroupLifecycle::leaveAllGroups()
{
    _te.submit("leaveAllGroups", [this]() { leaveAllGroupsNow(); });
}

void GroupLifecycle::leaveAllGroupsNow()
{
    SV_ASSERT_ON_QUEUE(&_te);
    // Uses copied ids, so the loop does not depend on the registry staying unchanged while groups
    // leave and the host is called.
    for (const std::string& id : _n.groups.snapshotOfIds())
    {
        leaveGroupNow(id.c_str());
    }
}

void GroupLifecycle::leaveGroupNow(const char* pszId)
{
    SV_ASSERT_ON_QUEUE(&_te);
    Group* group = _n.groups.find(pszId);
    if (group == nullptr)
    {
        LOG_D(TAG, "leaveGroup/group '%s' not found", pszId);
        return;
    }
    LOG_D(TAG, "leaveGroup/leaving group '%s'", pszId);
    group->leave(true);
    // Left is told only if joined was heard before. The flag is cleared ahead of the host call,
    // and even without a subscriber, so joined, leave, leave gives one onGroupLeft, not two.
    GroupRegistry::Entry_t* entry = _n.groups.entryOf(pszId);
    if (entry != nullptr && entry->joinedHeard)
    {
        entry->joinedHeard = false;
        IGroupNotifications* gn = _n.events.groupSubscriber();
        if (gn != nullptr)
        {
            gn->onGroupLeft(pszId, nullptr);
        }
    }
}

void GroupLifecycle::reconfigureGroup(const char* pszId, const char* pszJsonParams)
{
    _te.submit("reconfigureGroup", [this, id = copyOf(pszId), json = copyOf(pszJsonParams)]() {
        runReconfigureGroup(id, json);
    });
}

// The JSON is parsed before the group is looked up, so bad JSON for an unknown id reports
// rsInvalidJson, not rsDoesNotExist. The lookup uses the id passed in, not the one in the
// document, and none of the policy defaults from readGroupDocument are applied.
void GroupLifecycle::runReconfigureGroup(const std::string& id, const std::string& json)
{
    SV_ASSERT_ON_QUEUE(&_te);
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
        Group* group = _n.groups.find(id.c_str());
        if (group == nullptr)
        {
            LOG_W(TAG, "reconfigureGroup/group '%s' not found", id.c_str());
            detail.status = Grd::rsDoesNotExist;
        }
        else
        {
            LOG_D(TAG, "reconfigureGroup group '%s'", id.c_str());
            // The result alone picks the event below; the status written here travels in its text
            // either way.
            ok = group->reconfigure(&cfg, &detail.status);
        }
    }

    // Without a subscriber only the report is skipped; the reconfiguration has already been
    // carried out.
    IGroupNotifications* gn = _n.events.groupSubscriber();
    if (gn == nullptr)
    {
        return;
    }
    const std::string text = detail.serializeWrapped(-1);
    if (ok)
    {
        gn->onGroupReconfigured(id.c_str(), text.c_str());
    }
    else
    {
        gn->onGroupReconfigurationFailed(id.c_str(), text.c_str());
    }
}
