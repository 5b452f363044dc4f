// The bridge service's configuration document read from arbitrary text, with the loader's own steps
// (id completion, the report file name, the overrides) and its check against a fixed interface list:
// never crashes, refuses what has no engine policy, keeps every default that the text does not
// replace, takes no number that names no setting nor a fraction for a whole number, and always ends
// with an id that is valid.
#include "BridgeConfigLoader.h"
#include "ConfigJson.h"
#include "FuzzSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

using namespace ConfigurationObjects;

namespace
{
    bool knownNic(const char* name, Utils::NetworkInterfaceInfo& ni)
    {
        if (strcmp(name, "veth0") != 0 && strcmp(name, "Ethernet") != 0)
            return false;
        snprintf(ni._name, sizeof(ni._name), "veth0");
        return true;
    }

    bool validIdChar(unsigned char c)
    {
        return c >= 0x21 && c <= 0x7E && c != ',' && c != '/' && c != ';' && c != '\\';
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::text(data, size);
    BridgingServerConfiguration c;
    const bool ok = BridgeConfigLoader::loadFromText(text, "fuzz input", &c, nullptr, nullptr, nullptr, knownNic);

    json j;
    const bool parsed = ConfigJson::parseDocument(text.c_str(), j);
    const bool hasPolicy = parsed && findKey(j, "enginePolicy") != nullptr;
    if (ok && !hasPolicy)
        FuzzSupport::fail("a document without an engine policy was taken", text, "");
    if (!ok)
        return 0;

    if (c.id.empty())
        FuzzSupport::fail("no id after loading", text, "");
    for (unsigned char ch : c.id)
    {
        if (!validIdChar(ch))
            FuzzSupport::fail("the id holds a character it may not hold", text, c.id);
    }
    // An id may itself hold, or complete, the text "${id}", which its replacement then brings in.
    if (c.statusReport.fileName.find("${id}") != std::string::npos && c.id.find_first_of("${}") == std::string::npos)
        FuzzSupport::fail("\"${id}\" left in the report file name", text, c.statusReport.fileName);
    // Every file setting is a path: none keeps an "@" that would make it a reference or a command.
    for (const std::string* f : {&c.bridgingConfigurationFileName, &c.certStoreFileName, &c.statusReport.fileName,
                                 &c.fipsCrypto.path})
    {
        if (!f->empty() && (*f)[0] == '@')
            FuzzSupport::fail("a file setting still begins with '@'", text, *f);
    }

    const BridgingServerConfiguration defaults;
    if (findKey(j, "mode") == nullptr && c.mode != defaults.mode)
        FuzzSupport::fail("mode absent but not omRaw", text, std::to_string(c.mode));
    if (findKey(j, "bridgingConfigurationFileCheckSecs") == nullptr && c.bridgingConfigurationFileCheckSecs != 60)
        FuzzSupport::fail("check interval absent but not 60", text, "");
    const json* signal = findKey(j, "configurationCheckSignalName");
    if ((signal == nullptr || !signal->is_string()) && c.configurationCheckSignalName != defaults.configurationCheckSignalName)
        FuzzSupport::fail("signal name absent but not the default", text, c.configurationCheckSignalName);
    const json* report = findKey(j, "statusReport");
    if ((report == nullptr || !report->is_object()) &&
        (c.statusReport.enabled || c.statusReport.intervalSecs != 60 || !c.statusReport.fileName.empty()))
        FuzzSupport::fail("status report absent but not its defaults", text, "");
    const json* ehcr = findKey(j, "externalHealthCheckResponder");
    if ((ehcr == nullptr || !ehcr->is_object()) &&
        (c.externalHealthCheckResponder.listenPort != 0 || !c.externalHealthCheckResponder.immediateClose))
        FuzzSupport::fail("responder absent but not its defaults", text, "");

    // A number its setting cannot take as written refuses the document: none is cut.
    for (const json* v : {findKey(j, "mode"), findKey(j, "bridgingConfigurationFileCheckSecs")})
    {
        if (v != nullptr && v->is_number_float() && v->get<double>() != static_cast<double>(static_cast<int64_t>(v->get<double>())))
            FuzzSupport::fail("a fraction was taken for a whole number", text, v->dump());
    }
    // Numbers that name no setting are not taken.
    if (c.mode < BridgingServerConfiguration::omRaw || c.mode > BridgingServerConfiguration::omADictatedByGroup)
        FuzzSupport::fail("a mode that names no mode", text, std::to_string(c.mode));
    if (c.externalHealthCheckResponder.listenPort < 0 || c.externalHealthCheckResponder.listenPort > 65535)
        FuzzSupport::fail("a responder port that is no port", text, std::to_string(c.externalHealthCheckResponder.listenPort));
    if (c.bridgingConfigurationFileMaxBytes < 1)
        FuzzSupport::fail("a bridging file bound below one byte", text, std::to_string(c.bridgingConfigurationFileMaxBytes));

    const std::string& nic = c.enginePolicy.networking.defaultNic;
    if (!nic.empty() && nic != "veth0" && nic != "Ethernet")
        FuzzSupport::fail("an unknown interface passed the check", text, nic);

    BridgingServerConfiguration copy;
    copy = c;
    if (copy.id != c.id || copy.mode != c.mode || copy.enginePolicy.serialize(-1) != c.enginePolicy.serialize(-1) ||
        copy.nsm.resources != c.nsm.resources || copy.statusReport.fileName != c.statusReport.fileName)
        FuzzSupport::fail("the copy differs", text, "");
    return 0;
}
