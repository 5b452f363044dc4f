// The peering document read from arbitrary text: never crashes, text that is not JSON changes
// nothing, and the peers held before are replaced only by a list whose every entry has a text id.
// Read whole, as the relay takes a watched document: a refusal gives its reason and changes
// nothing, and a document taken holds every entry of its peer list.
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

namespace
{
    PeeringConfiguration held()
    {
        PeeringConfiguration p;
        p.id = "held";
        p.version = 9;
        p.peers.resize(1);
        p.peers[0].id = "kx-held";
        return p;
    }

    // parsed: the text as the parser took it (null when it did not parse).
    void checkWhole(const std::string& text, const json& parsed, const json& before)
    {
        PeeringConfiguration p = held();
        std::string fault;
        const bool taken = p.deserializeWhole(text.c_str(), &fault, "fuzz", nullptr);
        const json after = RelayConfigDump::dump(p);
        if (!taken)
        {
            if (fault.empty())
                FuzzSupport::fail("a refusal without its reason", text, "");
            if (after != before)
                FuzzSupport::fail("a refused document changed the object", after.dump(), before.dump());
            return;
        }
        if (!parsed.is_object())
            FuzzSupport::fail("a text that is no document was taken", text, after.dump());
        const json* peers = findKey(parsed, "peers");
        const size_t listed = (peers != nullptr && peers->is_array()) ? peers->size() : 0;
        if (after["peers"].size() != listed)
            FuzzSupport::fail("a document was taken without every entry of its list", text, after.dump());
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::text(data, size);

    PeeringConfiguration p = held();
    const json before = RelayConfigDump::dump(p);

    json j;
    const bool parses = ConfigJson::parseDocument(text.c_str(), j);
    if (p.deserialize(text.c_str()) != parses)
        FuzzSupport::fail("the result disagrees with the parser", text, parses ? "parses" : "does not parse");
    const json after = RelayConfigDump::dump(p);
    checkWhole(text, parses ? j : json(), before);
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
