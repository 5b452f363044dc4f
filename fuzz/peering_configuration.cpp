// The peering document read from arbitrary text: never crashes, text that is not JSON changes
// nothing, and the peers held before are replaced only by a list whose every entry has a text id.
#include "ConfigJson.h"
#include "FuzzSupport.h"
#include "RelayConfigDump.h"

#include <cstdint>
#include <string>

using namespace ConfigurationObjects;

namespace
{
    bool everyEntryHasATextId(const json* peers)
    {
        if (peers == nullptr || !peers->is_array())
            return false;
        for (const auto& e : *peers)
        {
            const json* id = findKey(e, "id");
            if (id == nullptr || !id->is_string())
                return false;
        }
        return true;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::text(data, size);

    PeeringConfiguration p;
    p.id = "held";
    p.version = 9;
    p.peers.resize(1);
    p.peers[0].id = "kx-held";
    const json before = RelayConfigDump::dump(p);

    json j;
    const bool parses = ConfigJson::parseDocument(text.c_str(), j);
    if (p.deserialize(text.c_str()) != parses)
        FuzzSupport::fail("the result disagrees with the parser", text, parses ? "parses" : "does not parse");
    const json after = RelayConfigDump::dump(p);
    if (!parses)
    {
        if (after != before)
            FuzzSupport::fail("refused text changed the document", after.dump(), before.dump());
        return 0;
    }

    if (!j.is_object() && (after["id"] != "" || after["version"] != 0 || after["comments"] != ""))
        FuzzSupport::fail("a document that is not an object was read", text, after.dump());
    const json* peers = findKey(j, "peers");
    if (everyEntryHasATextId(peers))
    {
        if (after["peers"].size() != peers->size())
            FuzzSupport::fail("a readable peer list was not taken whole", text, after.dump());
    }
    else if (after["peers"] != before["peers"])
    {
        FuzzSupport::fail("an unreadable peer list replaced the peers held", after.dump(), before.dump());
    }
    return 0;
}
