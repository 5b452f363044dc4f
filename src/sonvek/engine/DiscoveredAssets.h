#pragma once

#include <cstdint>
#include <map>
#include <string>

class EngineEvents;
class EngineSettings;
class GroupLifecycle;
class GroupRegistry;
class TaskExecutor;

// Discovered assets become groups, and the group of an undiscovered asset is deleted, but only under
// the rules that keep outside input from reaching the application's own groups or this machine's
// files: a plain id that the descriptor itself carries, no local effects, literal certificates.
// Runs on: "engineMainQ"; the events are posted from the discovery manager's threads.
class DiscoveredAssets
{
public:
    DiscoveredAssets(TaskExecutor& mainQueue, GroupRegistry& groups, EngineEvents& events, GroupLifecycle& lifecycle,
                     const EngineSettings& settings);

    DiscoveredAssets(const DiscoveredAssets&) = delete;
    DiscoveredAssets& operator=(const DiscoveredAssets&) = delete;

    void onGroupAssetDiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson);
    void onGroupAssetRediscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson);
    void onGroupAssetUndiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson);

    // Whether the group now registered under this id is the one made from a discovered asset.
    bool isGroupFromAsset(const std::string& id);

private:
    void runGroupAssetDiscovered(const std::string& id, const std::string& json, const std::string& extra);
    void runGroupAssetRediscovered(const std::string& id, const std::string& json, const std::string& extra);
    void runGroupAssetUndiscovered(const std::string& id, const std::string& json, const std::string& extra);
    // Right behind the creation of an asset's group: the group is its asset's, or goes with it when
    // the asset was undiscovered meanwhile.
    void groupOfAssetMade(const std::string& id);

    // An asset whose group's creation is queued, and what undiscovered it before the group was made.
    struct BeingMade
    {
        bool _undiscovered = false;
        std::string _json;
        std::string _extra;
    };

    TaskExecutor& _te;              // borrowed: "engineMainQ"
    GroupRegistry& _groups;         // borrowed: parts of the same engine
    EngineEvents& _events;
    GroupLifecycle& _lifecycle;
    const EngineSettings& _settings;
    // The groups made from discovered assets, by id, with the number of the group that creation
    // made: only those go away when their asset does, not a later group under the same id.
    std::map<std::string, uint64_t> _groupsFromAssets;
    // Assets whose group's creation waits on the queue, by id; as many as the queue holds.
    std::map<std::string, BeingMade> _groupsBeingMade;
};
