#pragma once

#include <string>

namespace ConfigurationObjects
{
    class EnginePolicy;
}

// Missions are signed with a certificate the caller picks: an element of a store file named in the
// call, or the engine's own from its policy.
// Runs on: the caller's thread; nothing is kept between calls.
namespace MissionSigning
{
    // The mission text, or empty when no certificate and key can be had. The private key is wiped
    // from memory before the call returns.
    std::string generateMission(const ConfigurationObjects::EnginePolicy& policy, const char* hash,
                                int audioGroupCount, const char* kxAddress, const char* name,
                                const char* certStoreFn, const char* certStorePwd, const char* certStoreElement);
}
