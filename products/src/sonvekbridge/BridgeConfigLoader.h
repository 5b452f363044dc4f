#pragma once

// Reading and checking the bridge service's configuration document (log tag "main").

#include "ConfigurationObjectsBridgingServer.h"
#include "NetworkInterfaceInfo.h"

#include <functional>
#include <string>

// Fills *pConfig from the file, completes the id, resolves the report file name, applies the
// command-line overrides (each null when not given) and checks the result; true when usable.
bool loadConfig(const char* pszFn, ConfigurationObjects::BridgingServerConfiguration* pConfig, const char* id,
                const char* certStore, const char* certStorePwd);

// False, with the host's interfaces logged, when the engine policy names an interface this host
// does not have for IPv4.
bool validateConfig(ConfigurationObjects::BridgingServerConfiguration* pConfig);

// Every network interface of the host, one fatal line each.
void showNics();

namespace BridgeConfigLoader
{
    // Finds an IPv4 interface by its name or friendly name.
    typedef std::function<bool(const char* name, Utils::NetworkInterfaceInfo& ni)> NicLookupFn_t;

    // The interface lookup of this host.
    bool hostNicLookup(const char* name, Utils::NetworkInterfaceInfo& ni);

    // loadConfig's work after the file is read: source names the document in the log lines.
    bool loadFromText(const std::string& text, const char* source,
                      ConfigurationObjects::BridgingServerConfiguration* pConfig, const char* id,
                      const char* certStore, const char* certStorePwd, const NicLookupFn_t& lookup);

    // Turns every file setting into the path it names ("@file://" and a path, or "@" and a path, as
    // the rest of the document takes them); false, naming the setting under source, for a setting that
    // names no file. Only bridgingConfigurationFileCommand is ever run.
    bool resolveFileSettings(ConfigurationObjects::BridgingServerConfiguration* pConfig, const char* source,
                             bool certStoreOverridden);

    bool validateWith(ConfigurationObjects::BridgingServerConfiguration* pConfig, const NicLookupFn_t& lookup);

    // All addresses of an interface joined by ", ".
    std::string joinedAddresses(const Utils::NetworkInterfaceInfo& ni);

    // The names of the host's interfaces, each once, joined by ", ", for a refusal that names an
    // interface the host lacks.
    std::string presentNicNames();
}
