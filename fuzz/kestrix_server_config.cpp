// The relay server's configuration document read from arbitrary text: never crashes, and every key
// that is absent, or is a part given as something other than an object, keeps its default.
#include "ConfigJson.h"
#include "FuzzSupport.h"
#include "RelayConfigDump.h"

#include <cstdint>
#include <string>

using namespace ConfigurationObjects;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const json defaults = RelayConfigDump::dump(KestrixServer());

    const std::string text = FuzzSupport::text(data, size);
    json j;
    if (!ConfigJson::parseDocument(text.c_str(), j))
        return 0;

    KestrixServer c;
    from_json(j, c);
    const json got = RelayConfigDump::dump(c);
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
    {
        const json* v = findKey(j, it.key().c_str());
        const bool unreadable = v == nullptr || (it.value().is_object() && !v->is_object()) ||
                                it.key() == "peeringConfiguration";
        if (unreadable && got[it.key()] != it.value())
            FuzzSupport::fail(it.key().c_str(), got[it.key()].dump(), it.value().dump());
    }

    KestrixServer copy;
    copy = c;
    if (RelayConfigDump::dump(copy) != got)
        FuzzSupport::fail("the copy differs", RelayConfigDump::dump(copy).dump(), got.dump());
    c.clear();
    if (RelayConfigDump::dump(c) != defaults)
        FuzzSupport::fail("clear() leaves values behind", RelayConfigDump::dump(c).dump(), defaults.dump());
    return 0;
}
