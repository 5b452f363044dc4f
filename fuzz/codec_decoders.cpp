// Received RTP payloads: the decoder of every built-in codec map entry at both engine formats, and
// the module decoder over the test codec module. The first byte picks the decoder, the second the
// output room; the rest is payloads, each behind a length byte (255: the rest of the input), decoded
// one after another by the same decoder.
//
// A converting decoder costs milliseconds to set up (its filter state), far more than a decode, so the
// fuzzer keeps one started decoder per choice and reuses it; a finding that needs the state left by
// earlier inputs shows under ASan all the same. SV_FUZZ_FRESH_DECODERS=1 makes a fresh decoder for
// every input, to replay a reproducer on its own.

#include "ConfigurationObjectsPolicy.h"
#include "G711.h"
#include "IDecoder.h"
#include "IEngineAudioFormat.h"
#include "LoadableModule.h"
#include "RtpPayloadManager.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{
    struct Engine
    {
        FixedEngineAudioFormat format;
        RtpPayloadManager map;
        explicit Engine(int rate, int channels) : format(rate, channels), map(&format) {}
    };

    Engine* g_engines[2];
    LoadableModule* g_module;
    ConfigurationObjects::ExternalCodecDescriptor* g_descriptor;
    uint32_t g_moduleKeys[2];
    constexpr unsigned CHOICES = 82;
    std::unique_ptr<IDecoder> g_decoders[CHOICES];
    bool g_fresh;

    const size_t ROOM[] = {IDecoder::DEFAULT_MAX_OUTPUT_SAMPLES, 160, 320, 641, 1283, 7, 0, 4000};
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g711_tableinit();
    const char* fresh = std::getenv("SV_FUZZ_FRESH_DECODERS");
    g_fresh = fresh != nullptr && fresh[0] == '1';
    ConfigurationObjects::ExternalModule em;
    em.name = "fuzzcodec";
    em.file = SV_FUZZ_CODEC_LM;
    g_module = new LoadableModule();
    g_module->setEm(&em);
    if (!g_module->load() || g_module->getModuleVt()->initializeModule("{}") != 0)
    {
        std::abort();
    }
    g_descriptor = new ConfigurationObjects::ExternalCodecDescriptor();
    g_descriptor->deserialize(g_module->getModuleVt()->getModuleDescriptor());
    g_module->setModuleDescriptor(g_descriptor);

    std::vector<ConfigurationObjects::RtpMapEntry> list = RtpPayloadManager::defaultRtpMap();
    g_engines[0] = new Engine(8000, 1);
    g_engines[1] = new Engine(16000, 2);
    for (int i = 0; i < 2; i++)
    {
        g_engines[i]->map.updateMap(&list);
        if (!g_engines[i]->map.registerExternalCodec(g_module))
        {
            std::abort();
        }
        g_moduleKeys[i] = g_engines[i]->map.keyOfName("fuzzcodec");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
    {
        return 0;
    }
    unsigned pick = data[0] % CHOICES;
    Engine& e = *g_engines[pick / 41];
    uint32_t key = pick % 41 == 40 ? g_moduleKeys[pick / 41] : pick % 41 + 1;
    size_t room = ROOM[data[1] % (sizeof(ROOM) / sizeof(ROOM[0]))];
    std::unique_ptr<IDecoder>& dec = g_decoders[pick];
    if (!dec || g_fresh)
    {
        dec.reset(e.map.getDecoderByKey(key));
        if (!dec || !dec->start())
        {
            std::abort();
        }
    }
    // Exactly the room, so that a write past it is caught.
    std::unique_ptr<int16_t[]> out(new int16_t[room > 0 ? room : 1]);
    size_t at = 2;
    while (at < size)
    {
        size_t len = data[at++];
        if (len == 255 || at + len > size)
        {
            len = size - at;
        }
        int n = dec->decode(data + at, len, out.get(), room);
        if (n < 0 || static_cast<size_t>(n) > room)
        {
            std::abort();
        }
        at += len;
    }
    if (g_fresh)
    {
        dec->stop();
        dec.reset();
    }
    return 0;
}
