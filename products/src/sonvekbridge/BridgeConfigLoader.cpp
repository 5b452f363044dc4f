/*
 * Turns the bridge service's JSON document into a checked configuration object. loadConfig tests
 * that the file can be read and hands its text to loadFromText, which parses it, settles the id,
 * fills in the report file name, lays the command-line values over the document's, resolves the
 * file settings and ends with validateWith. Later steps use what earlier ones wrote, so their
 * order matters. The interface check goes through a lookup given by the caller; hostNicLookup is
 * the one that asks this host.
 */
#include "BridgeConfigLoader.h"

#include "ConfigJson.h"
#include "Log.h"
#include "UtilsFiles.h"
#include "UtilsNet.h"
#include "UtilsText.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

using ConfigurationObjects::BridgingServerConfiguration;

namespace
{
    const char* const TAG = "main";
    const char* const FILE_FORMS = "a file setting takes a path, \"@file://\" and a path, or \"@\" and a path";

    // A document that cannot be used at all; caught by loadFromText, which logs the one error line.
    struct Unusable
    {
    };

    // Gives the host name, a dot and a new UUID, or the UUID alone when the host name cannot be
    // had. A document without an id therefore gets a different one at each load.
    std::string generatedId()
    {
        std::string id;
        char host[256];
        // The zeroed buffer and the length of 255 keep the last byte 0, so the text is terminated
        // even where gethostname cuts a long name without ending it.
        memset(host, 0, sizeof(host));
        if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != 0)
        {
            id = std::string(host) + ".";
        }
        return id + Utils::makeUuidString();
    }
}

namespace BridgeConfigLoader
{
    // Works through the table in order and stops at the first setting that names no file. Earlier
    // settings are already resolved in place by then, so the configuration is not to be used after
    // false.
    bool resolveFileSettings(BridgingServerConfiguration* pConfig, const char* source, bool certStoreOverridden)
    {
        const struct
        {
            const char* key;
            std::string* value;
            bool fromCommandLine;
        } files[] = {
            {"bridgingConfigurationFileName", &pConfig->bridgingConfigurationFileName, false},
            {"certStoreFileName", &pConfig->certStoreFileName, certStoreOverridden},
            {"statusReport.fileName", &pConfig->statusReport.fileName, false},
            {"fipsCrypto.path", &pConfig->fipsCrypto.path, false},
        };
        for (const auto& f : files)
        {
            const std::string given = *f.value;
            // A relative reference is read from the document's folder; -cs: from where it was given.
            if (ConfigurationObjects::ConfigJson::resolveFileSetting(*f.value, f.fromCommandLine ? nullptr : source))
            {
                continue;
            }
            if (f.fromCommandLine)
            {
                LOG_E(TAG, "-cs: cannot be used: '%s' names no file (%s)", given.c_str(), FILE_FORMS);
            }
            else
            {
                LOG_E(TAG, "document '%s': \"%s\" cannot be used: '%s' names no file (%s)", source, f.key, given.c_str(),
                      FILE_FORMS);
            }
            return false;
        }
        return true;
    }

    bool hostNicLookup(const char* name, Utils::NetworkInterfaceInfo& ni)
    {
        return Utils::getNicByName(name, AF_INET, ni);
    }

    std::string joinedAddresses(const Utils::NetworkInterfaceInfo& ni)
    {
        std::string rc;
        for (const std::string& a : ni._allAddresses)
        {
            if (!rc.empty())
            {
                rc += ", ";
            }
            rc += a;
        }
        return rc;
    }

    std::string presentNicNames()
    {
        std::string rc;
        std::vector<std::string> seen;
        for (const Utils::NetworkInterfaceInfo& ni : Utils::getNicsOnePerFamily())
        {
            // The list has an entry per address family, so an interface with both IPv4 and IPv6
            // comes twice; its second entry is skipped.
            if (std::find(seen.begin(), seen.end(), ni._name) != seen.end())
            {
                continue;
            }
            seen.emplace_back(ni._name);
            rc += (rc.empty() ? "" : ", ") + seen.back();
        }
        return rc;
    }

    bool validateWith(BridgingServerConfiguration* pConfig, const NicLookupFn_t& lookup)
    {
        // An empty defaultNic ties the service to no interface and passes without a lookup.
        const std::string& nic = pConfig->enginePolicy.networking.defaultNic;
        Utils::NetworkInterfaceInfo ni;
        if (!nic.empty() && !lookup(nic.c_str(), ni))
        {
            LOG_F(TAG, "interface '%s' not found found - the following nics are present:", nic.c_str());
            showNics();
            return false;
        }
        return true;
    }

    // True only when every step passes. Whatever is thrown inside, Unusable included, ends in the
    // catch as a log line and false, and *pConfig may then be partly filled.
    bool loadFromText(const std::string& text, const char* source, BridgingServerConfiguration* pConfig,
                      const char* id, const char* certStore, const char* certStorePwd, const NicLookupFn_t& lookup)
    {
        try
        {
            // The reader names the parser's reason and place, a missing enginePolicy, and every
            // unknown key and ill-typed value by its path, and refuses a number its setting cannot
            // take as written; relative "@file://" references, and "@" ones in certificate texts and
            // file settings, are taken from the document's folder.
            pConfig->clear();
            if (!ConfigurationObjects::ConfigJson::deserializeObject(*pConfig, text.c_str(), source, true))
            {
                throw Unusable();
            }

            // An empty override, as from "-id:" with nothing after it, still replaces the
            // document's id, and the check below then generates one.
            if (id != nullptr)
            {
                pConfig->id = id;
            }
            if (pConfig->id.empty())
            {
                pConfig->id = generatedId();
                LOG_W(TAG, "configuration did not specify an id - generated '%s'", pConfig->id.c_str());
            }
            // Applied to every id, whether given, read or generated, and before the report name is
            // built, so that "${id}" receives the final form.
            pConfig->id = Utils::makeValidSonvekId(pConfig->id.c_str());

            std::string& report = pConfig->statusReport.fileName;
            // With the id "br1", "/tmp/${id}.json" becomes "/tmp/br1.json". The id goes in first,
            // so the environment pass does not meet "${id}" as a placeholder.
            report = Utils::replaceString(report, "${id}", pConfig->id);
            report = Utils::replaceEnvPlaceHolders(report.c_str());

            if (certStore != nullptr)
            {
                pConfig->certStoreFileName = certStore;
            }
            if (certStorePwd != nullptr)
            {
                pConfig->certStorePasswordHex = certStorePwd;
            }
            // Must follow the overrides and the placeholders, as it resolves the texts they leave
            // behind.
            if (!resolveFileSettings(pConfig, source, certStore != nullptr))
            {
                throw Unusable();
            }
            return validateWith(pConfig, lookup);
        }
        catch (...)
        {
            LOG_E(TAG, "exception while loading configuration from '%s'", source);
            return false;
        }
    }
}

void showNics()
{
    for (const Utils::NetworkInterfaceInfo& ni : Utils::getNicsOnePerFamily())
    {
        LOG_F(TAG, "name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, supportsMulticast=%d",
              ni._name, ni._friendlyName, ni._description, ni._family, BridgeConfigLoader::joinedAddresses(ni).c_str(),
              ni._isAvailable ? 1 : 0, ni._isLoopback ? 1 : 0, ni._supportsMulticast ? 1 : 0);
    }
}

bool validateConfig(BridgingServerConfiguration* pConfig)
{
    return BridgeConfigLoader::validateWith(pConfig, BridgeConfigLoader::hostNicLookup);
}

bool loadConfig(const char* pszFn, BridgingServerConfiguration* pConfig, const char* id, const char* certStore,
                const char* certStorePwd)
{
    // Cleared before any check, so a missing or unreadable file leaves an empty configuration and
    // not that of an earlier load.
    pConfig->clear();
    if (pszFn == nullptr || pszFn[0] == 0)
    {
        LOG_F(TAG, "no configuration file - aborting");
        return false;
    }
    if (access(pszFn, R_OK) != 0)
    {
        LOG_E(TAG, "cannot read configuration file '%s': %s", pszFn, strerror(errno));
        LOG_E(TAG, "exception while loading configuration from '%s'", pszFn);
        return false;
    }
    return BridgeConfigLoader::loadFromText(Utils::readTextFile(pszFn), pszFn, pConfig, id, certStore, certStorePwd,
                                            BridgeConfigLoader::hostNicLookup);
}
