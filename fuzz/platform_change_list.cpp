// The host's platform change list (a JSON array of change names) as the engine's task reads it, and
// each name's hand-off to the platform hook. The hook must act only on names that are exactly its
// own: the audio names are followed here and compared with what the hook made of them.
#include "FuzzSupport.h"
#include "PlatformChangeList.h"
#include "PlatformServices.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace
{
    const std::string AUDIO_OFFLINE = "SONVEK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE";
    const std::string AUDIO_ONLINE = "SONVEK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE";

    std::string listed(const std::vector<std::string>& names)
    {
        return nlohmann::json(names).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The engine copies the host's text from a C string, so a NUL ends it there.
    const std::string text(FuzzSupport::text(data, size).c_str());

    PlatformChangeList::notifyPlatform(AUDIO_ONLINE);
    bool audioOffline = false;
    std::vector<std::string> names;
    const PlatformChangeList::Outcome_t outcome = PlatformChangeList::forEachName(text, [&](const std::string& name) {
        names.push_back(name);
        if (name == AUDIO_OFFLINE)
            audioOffline = true;
        else if (name == AUDIO_ONLINE)
            audioOffline = false;
        PlatformChangeList::notifyPlatform(name);
    });

    if (PlatformIsAudioAllowed() == audioOffline)
        FuzzSupport::fail("the platform hook acted on a name that is not exactly one of its own", text, listed(names));
    if (outcome == PlatformChangeList::pclNotAnArray && !names.empty())
        FuzzSupport::fail("a document that is not an array handed names on", text, listed(names));

    // The names of a list read whole, written as a list again, read back the same.
    if (outcome == PlatformChangeList::pclHandled)
    {
        const std::string again = nlohmann::json(names).dump();
        std::vector<std::string> second;
        if (PlatformChangeList::forEachName(again, [&](const std::string& n) { second.push_back(n); }) !=
                PlatformChangeList::pclHandled ||
            second != names)
            FuzzSupport::fail("the names written as a list do not read back", listed(names), listed(second));
    }
    return 0;
}
