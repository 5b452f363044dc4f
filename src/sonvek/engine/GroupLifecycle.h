#pragma once

#include "ConfigurationObjects.h"

#include <string>
#include <vector>

class AudioDeviceRegistry;
class BridgeRegistry;
class EngineCodecs;
class EngineEvents;
class EngineSettings;
class EngineTimelines;
class GroupEventDispatch;
class GroupPcmPower;
class EnginePresence;
class GroupRegistry;
class IGroupEngine;
class RelayLinks;
class TaskExecutor;

// A group's life: creation from its document (with the checks and the defaults of the policy),
// deletion with everything that refers to it, join, leave and reconfiguration. Every request
// copies its arguments into a task; the work and the host's answer happen on the queue.
// Runs on: "engineMainQ"; the requests are posted from any thread.
class GroupLifecycle
{
public:
    // What a group's creation and deletion reach beyond the registry.
    struct Neighbours_t
    {
        const EngineSettings& settings;
        GroupRegistry& groups;
        EngineEvents& events;
        GroupEventDispatch& groupEvents;
        AudioDeviceRegistry& audioDevices;
        EngineCodecs& codecs;
        RelayLinks& relayLinks;
        EngineTimelines& timelines;
        EnginePresence& presence;
        GroupPcmPower& pcmPower;
        BridgeRegistry& bridges;
    };

    // `engine` is what the groups are given to call up into.
    GroupLifecycle(TaskExecutor& mainQueue, IGroupEngine& engine, const Neighbours_t& neighbours);

    GroupLifecycle(const GroupLifecycle&) = delete;
    GroupLifecycle& operator=(const GroupLifecycle&) = delete;

    void createGroup(const char* pszJsonConfiguration);
    void deleteGroup(const char* pszId);
    void deleteAllGroups();
    void joinGroup(const char* pszId);
    void leaveGroup(const char* pszId);
    void leaveAllGroups();
    void reconfigureGroup(const char* pszId, const char* pszJsonParams);

    // What createGroup would answer for each of these documents, without making any group: the
    // reason it would refuse one (as its error line gives it), empty for one it would make. Only the
    // document's own checks are made: that a group of its id exists already is no refusal here, nor
    // what the group's own configuration step would find, nor how it would meet the registered
    // bridges. Each document that reads is added to *documents, as the engine would take it.
    // "engineMainQ" only.
    std::vector<std::string> creationRefusals(const std::vector<std::string>& jsons,
                                              std::vector<ConfigurationObjects::Group>* documents);

    // "engineMainQ" only; the engine's stop leaves and deletes every group through these.
    void deleteGroupNow(const char* pszId);
    void leaveGroupNow(const char* pszId);
    void deleteAllGroupsNow();
    void leaveAllGroupsNow();

private:
    typedef ConfigurationObjects::GroupCreationDetail Gcd;

    void runCreateGroup(const std::string& json);
    // Each step answers an empty text when the creation may go on, else the reason it stops, with
    // the status set in the detail.
    std::string readGroupDocument(const std::string& json, ConfigurationObjects::Group& document, Gcd& detail);
    std::string resolveAudioHardware(ConfigurationObjects::Group& document, Gcd& detail);
    std::string checkTxEncoder(ConfigurationObjects::Group& document, Gcd& detail);
    // The sockets would fail once started on an address that is no IP address.
    static std::string checkAddresses(const ConfigurationObjects::Group& document, Gcd& detail);
    // The error line of a refused creation: the group (when its id is known) and the reason.
    static std::string refusalLine(const std::string& id, const std::string& why);
    void runJoinGroup(const std::string& id);
    void runReconfigureGroup(const std::string& id, const std::string& json);

    TaskExecutor& _te;              // borrowed: "engineMainQ"
    IGroupEngine& _engine;          // borrowed: the engine that owns this part
    const Neighbours_t _n;          // borrowed: parts of the same engine
};
