// The blob and application-RTP receive steps of a group as the receive path calls them for every
// datagram it does not take as voice: the blob header reader, the blob step on an audio and on a
// presence group, and the handled-RTP step with CSRC lists and extension blocks.
// Input: one settings byte (low 7 bits: a payload type handed to the application; top bit: none),
// then the datagram.
#include "Group.h"
#include "GroupFuzzEngine.h"
#include "GroupFuzzSupport.h"
#include "RtpUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

class GroupTestAccess
{
public:
    static ConfigurationObjects::Group& configuration(Group& g) { return g._ctx.mutableConfiguration(); }
};

namespace
{
    GroupFuzzEngine* g_engine = nullptr;
    Group* g_audio = nullptr;
    Group* g_presence = nullptr;

    // The groups live for the whole run.
    Group* makeGroup(const char* id, ConfigurationObjects::Group::Type_t type)
    {
        Group* g = GroupFuzz::newGroup(g_engine, id).detach();
        GroupTestAccess::configuration(*g).type = type;
        return g;
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_engine = new GroupFuzzEngine();
    g_engine->identity.nodeId = "{6b1f0a52-8c1e-4a5e-9f0c-0123456789ab}";
    g_audio = makeGroup("audio", ConfigurationObjects::Group::gtAudio);
    g_presence = makeGroup("presence", ConfigurationObjects::Group::gtPresence);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t settings = 0;
    if (!GroupFuzz::enter(g_engine != nullptr, data, size, &settings))
    {
        return 0;
    }
    const uint8_t* p = data + 1;
    const size_t n = size - 1;

    RtpUtils::_SonvekBlobHeader_t hdr = {};
    size_t offset = 0;
    if (RtpUtils::parseHeaderBlob(p, n, &hdr, &offset) && (offset > n || hdr.version != RtpUtils::SONVEK_ACCEPTED_BLOB_VERSION))
    {
        abort();
    }
    const bool isBlob = RtpUtils::parseHeaderBlob(p, n, &hdr, &offset);
    GroupFuzz::onQueue([&] {
        if (isBlob != g_audio->processAsBlob(0, p, n, nullptr))
        {
            abort();
        }
        g_presence->processAsBlob(0, p, n, nullptr);

        if ((settings & 0x80) == 0)
        {
            g_audio->registerRtpHandler(settings & 0x7f);
        }
        const bool handled = g_audio->processAsHandledRtp(0, p, n, nullptr);
        if (handled && (n < 12 || (settings & 0x80) != 0 || (p[1] & 0x7f) != (settings & 0x7f)))
        {
            abort();
        }
        g_audio->unregisterRtpHandler(settings & 0x7f);
    });
    return 0;
}
