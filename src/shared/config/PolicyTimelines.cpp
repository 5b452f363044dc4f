/*
 * Resets, reads and writes the settings of an event store as JSON. The constructor and from_json
 * both start from clear(), so a reused object keeps nothing from an earlier document. Three of the
 * quotas fall back on values read just before them, while to_json writes those three as they ended
 * up.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    EnginePolicyTimelines::EnginePolicyTimelines()
    {
        clear();
    }

    // The numbers are repeated as fallbacks in from_json. A default changed in one place only
    // would make an object built in code differ from one read from an empty document.
    void EnginePolicyTimelines::clear()
    {
        enabled = true;
        storageRoot.clear();
        maxStorageMb = 1024;
        maxMemMb = 1024;
        maxAudioEventMemMb = 1024;
        maxDiskMb = 1024;
        maxEventAgeSecs = 2592000;
        maxEvents = 1000;
        groomingIntervalSecs = 1800;
        security.clear();
        autosaveIntervalSecs = 5;
        disableSigningAndVerification = false;
        ephemeral = false;
    }

    SV_CONFIG_DEFINE_TEXT_IO(EnginePolicyTimelines)

    void from_json(const json& j, EnginePolicyTimelines& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, true);
        getOptional("storageRoot", c.storageRoot, j, EMPTY_STRING);
        // The order matters: the three quotas default to what was read before them.
        getOptional("maxStorageMb", c.maxStorageMb, j, 1024);
        // Example: with only maxStorageMb 4096 and maxMemMb 512 given, the audio quota becomes 512
        // and the disk quota 4096.
        getOptional("maxMemMb", c.maxMemMb, j, c.maxStorageMb);
        getOptional("maxAudioEventMemMb", c.maxAudioEventMemMb, j, c.maxMemMb);
        getOptional("maxDiskMb", c.maxDiskMb, j, c.maxStorageMb);
        getOptional("maxEventAgeSecs", c.maxEventAgeSecs, j, 2592000);
        getOptional("groomingIntervalSecs", c.groomingIntervalSecs, j, 1800);
        getOptional("autosaveIntervalSecs", c.autosaveIntervalSecs, j, 5);
        getOptional("maxEvents", c.maxEvents, j, 1000);
        getNested("security", c.security, j);
        getOptional("disableSigningAndVerification", c.disableSigningAndVerification, j, false);
        getOptional("ephemeral", c.ephemeral, j, false);
    }

    // maxStorageMb is never written: it only seeds the defaults of the quotas written beside it.
    void to_json(json& j, const EnginePolicyTimelines& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["storageRoot"] = c.storageRoot;
        // Those same settings, written and read back, keep 512, 512 and 4096, though maxStorageMb
        // itself returns to 1024.
        j["maxMemMb"] = c.maxMemMb;
        j["maxAudioEventMemMb"] = c.maxAudioEventMemMb;
        j["maxDiskMb"] = c.maxDiskMb;
        j["maxEventAgeSecs"] = c.maxEventAgeSecs;
        j["maxEvents"] = c.maxEvents;
        j["groomingIntervalSecs"] = c.groomingIntervalSecs;
        j["autosaveIntervalSecs"] = c.autosaveIntervalSecs;
        j["security"] = c.security;
        j["disableSigningAndVerification"] = c.disableSigningAndVerification;
        j["ephemeral"] = c.ephemeral;
    }
}
