/*
 * Runs codecs that live in loadable modules through the same map as the built-in ones. A module is
 * loaded and initialised, its descriptor is attached, and registerExternalCodec then either binds
 * it to an entry of the same name, appends a new entry, or refuses it. The test module keeps a log
 * of the calls it gets, and its JSON configuration can change descriptor values or make it
 * misbehave. The map and the codecs refer to the module, so it has to stay loaded for as long as
 * they use it.
 */
#include "CodecTestSupport.h"
#include "ExternalCodec.h"
#include "LoadableModule.h"
#include "TestCodecLm.h"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace CodecTest;
using Tx = ConfigurationObjects::TxAudio;

namespace
{
    // What the engine does with each configured codec module: load, initialise, read the descriptor
    // into the module object; unload in the reverse order.
    struct LoadedModule
    {
        LoadableModule lm;
        ConfigurationObjects::ExternalCodecDescriptor descriptor;
        bool loaded = false;

        // Leaves loaded false when a step fails, so tests check that flag before using the object.
        LoadedModule(const char* file, const char* name, const char* configuration = "{}")
        {
            ConfigurationObjects::ExternalModule em;
            em.name = name;
            em.file = file;
            em.configuration.parse(configuration);
            lm.setEm(&em);
            if (!lm.load())
            {
                return;
            }
            LmVTBase_t* vt = lm.getModuleVt();
            // The module is initialised before its descriptor is read, because the configuration
            // can change what the descriptor reports, such as the payload type. The || keeps that
            // order and skips the descriptor when initialisation returns non-zero.
            if (vt->initializeModule(em.configuration.dump().c_str()) != 0
                || !descriptor.deserialize(vt->getModuleDescriptor()))
            {
                return;
            }
            // The descriptor is handed over by address, which is why it is a member and not a
            // local of the constructor.
            lm.setModuleDescriptor(&descriptor);
            loaded = true;
        }
        ~LoadedModule()
        {
            if (loaded)
            {
                lm.getModuleVt()->deinitializeModule();
            }
            lm.unload();
        }
        // The cast holds only for a module whose function table really is a TestCodecLmVT_t, since
        // the call log is an extension of the test module.
        std::string calls() { return reinterpret_cast<TestCodecLmVT_t*>(lm.getModuleVt())->callLog(); }
        void clearCalls() { reinterpret_cast<TestCodecLmVT_t*>(lm.getModuleVt())->clearCallLog(); }
    };

    class ExternalCodecTest : public CodecFixture
    {
    };
}

TEST_F(ExternalCodecTest, ModuleCodecEncodesAndDecodesThroughTheMap)
{
    // Declared before the map and the codecs, so it is destroyed after them: their destructors may
    // still call into the module.
    LoadedModule mod(SV_TEST_CODEC_LM, "opusx");
    ASSERT_TRUE(mod.loaded);
    BuiltInMap m({16000, 2});
    ASSERT_TRUE(m.map.registerExternalCodec(&mod.lm));

    // No built-in row is called opusx, so the module is appended after the 40 existing rows and
    // gets position 41 in the external range.
    const uint32_t key = 0x10000 + 41;
    ASSERT_EQ(m.map.keyOfName("OPUSX"), key);
    EXPECT_EQ(m.map.determineKey(Tx::ctExternal, "opusx"), key);
    EXPECT_EQ(m.map.keyOfPayloadType(101), key);
    const auto& e = m.map.getCodecs().at(key);
    // An appended entry has no coder type, so it can be reached by name, payload type or key only.
    EXPECT_EQ(e.sonvekType, -1);
    EXPECT_FALSE(e.builtIn);
    EXPECT_EQ(e.lm, &mod.lm);

    auto enc = m.encoder("opusx");
    ASSERT_TRUE(enc && typeid(*enc) == typeid(ExternalEncoder));
    ASSERT_TRUE(enc->start());
    EXPECT_EQ(enc->getPayloadType(), 101);
    EXPECT_EQ(enc->getRtpTsMultiplier(), 48);
    EXPECT_EQ(enc->getSmoothingTxMs(), 0.0);

    std::vector<int16_t> tone = sine(16000, 2, 440.0, 0.2);
    std::vector<Packet> packets;
    uint8_t out[IEncoder::MAX_PAYLOAD_BYTES];
    // 960 interleaved samples are 30 ms of 16 kHz stereo, while a packet holds 20 ms or 640
    // samples. Feeds and packets therefore do not line up: the first feed yields one packet and
    // the second two, hence the inner loop.
    for (size_t at = 0; at < tone.size(); at += 960)
    {
        enc->feed(tone.data() + at, std::min<size_t>(960, tone.size() - at), AudioUtils::Vad::vrActiveVoiceDetected);
        size_t samples = 0;
        while (size_t len = enc->extract(out, &samples))
        {
            packets.push_back({std::vector<uint8_t>(out, out + len), samples});
        }
    }
    ASSERT_EQ(packets.size(), 10u);
    EXPECT_EQ(packets[0].samples, 640u);
    EXPECT_EQ(enc->getSamplesInInputCache(), 0u);      // the module keeps its own cache

    std::unique_ptr<IDecoder> dec(m.map.getDecoderByPayloadType(101));
    ASSERT_TRUE(dec && typeid(*dec) == typeid(ExternalDecoder));
    ASSERT_TRUE(dec->start());
    std::vector<int16_t> back = decodeAll(*dec, packets);
    EXPECT_EQ(back, tone);      // the module gets and gives engine-format audio unchanged

    enc->reset();
    enc->stop();
    // The second stop must not reach the module again; the log below has a single delete for the
    // encoder.
    enc->stop();
    dec->reset();
    // This resets the unique_ptr, not the codec. Destroying a decoder that was never stopped has
    // to release its instance in the module.
    dec.reset();
    // The tone has 6400 samples, which makes six feeds of 960 and one of 640. The framing is
    // passed on after create and before start.
    EXPECT_EQ(mod.calls(), "create(encoder) framing(20) start feed(960,2) feed(960,2) feed(960,2) feed(960,2) "
                           "feed(960,2) feed(960,2) feed(640,2) create(decoder) start reset delete reset delete ");
}

TEST_F(ExternalCodecTest, ModuleTakesOverABuiltInEntryAndSurvivesPolicyUpdates)
{
    // The name equals that of a built-in row, so the module takes over row 40. The row keeps its
    // key, coder type and payload type 98, and the 120 from the module's configuration is not
    // used.
    LoadedModule mod(SV_TEST_CODEC_LM, "ctCvsd", R"({"rtpPayloadType":120})");
    ASSERT_TRUE(mod.loaded);
    BuiltInMap m({8000, 1});
    ASSERT_TRUE(m.map.registerExternalCodec(&mod.lm));
    // This reference points into the map, so it is not used after updateMap below rebuilds the
    // entries.
    const auto& e = m.map.getCodecs().at(40);
    EXPECT_EQ(e.sonvekType, Tx::ctCvsd);
    EXPECT_EQ(e.rtpPayloadType, 98);
    EXPECT_EQ(e.name, "ctCvsd");
    EXPECT_FALSE(e.builtIn);
    std::unique_ptr<IEncoder> enc(m.map.getEncoderByCoderCode(Tx::ctCvsd, false));
    EXPECT_TRUE(enc && typeid(*enc) == typeid(ExternalEncoder));
    std::unique_ptr<IDecoder> dec(m.map.getDecoderByPayloadType(98));
    EXPECT_TRUE(dec && typeid(*dec) == typeid(ExternalDecoder));
    EXPECT_FALSE(m.map.isSupportedPayloadType(120));

    // A policy list with a module entry as its third row: null until a module of that name is
    // registered, and the registration outlives later updates.
    std::vector<ConfigurationObjects::RtpMapEntry> list(3);
    list[0].name = "ctPcm";
    list[0].sonvekType = Tx::ctPcm;
    list[0].rtpPayloadType = 99;
    list[1].name = "ctCvsd";
    list[1].sonvekType = Tx::ctCvsd;
    list[1].rtpPayloadType = 98;
    list[2].name = "later";
    list[2].sonvekType = Tx::ctExternal;
    list[2].rtpPayloadType = 111;
    m.map.updateMap(&list);
    // 65539 is 0x10000 + 3, the third row of the list.
    EXPECT_EQ(m.map.keyOfName("later"), 65539u);
    EXPECT_EQ(m.map.getEncoderByKey(65539, false), nullptr);
    EXPECT_EQ(m.map.getDecoderByPayloadType(111), nullptr);
    // CVSD has moved from key 40 to key 2, yet the module still serves it: the binding follows the
    // name, not the key.
    enc.reset(m.map.getEncoderByCoderCode(Tx::ctCvsd, false));
    EXPECT_TRUE(enc && typeid(*enc) == typeid(ExternalEncoder));

    LoadedModule later(SV_TEST_CODEC_LM, "later");
    ASSERT_TRUE(later.loaded);
    ASSERT_TRUE(m.map.registerExternalCodec(&later.lm));
    // The policy list decides the payload type here too, and the module only supplies the codec.
    EXPECT_EQ(m.map.getCodecs().at(65539).rtpPayloadType, 111);
    enc.reset(m.map.getEncoderByKey(65539, false));
    EXPECT_TRUE(enc && typeid(*enc) == typeid(ExternalEncoder));
    dec.reset(m.map.getDecoderByPayloadType(111));
    EXPECT_TRUE(dec && typeid(*dec) == typeid(ExternalDecoder));

    m.map.updateMap(&list);
    EXPECT_EQ(m.map.getCodecs().at(65539).lm, &later.lm);
    EXPECT_EQ(m.map.getCodecs().at(2).lm, &mod.lm);
}

TEST_F(ExternalCodecTest, ModulesThatCannotServeAreRefused)
{
    struct Case
    {
        const char* file;
        const char* configuration;
        const char* logText;
    };
    // Each configuration puts one descriptor value out of range, and the last row uses a module
    // with only the basic function table. One logger serves all the rows, so each expected text
    // must differ from the others.
    const Case cases[] = {
        {SV_TEST_CODEC_LM, R"({"rtpPayloadType":200})", "rtpPayloadType=200"},
        {SV_TEST_CODEC_LM, R"({"rtpPayloadType":-1})", "rtpPayloadType=-1"},
        {SV_TEST_CODEC_LM, R"({"samplingRate":0})", "samplingRate=0"},
        {SV_TEST_CODEC_LM, R"({"channels":3})", "channels=3"},
        {SV_TEST_CODEC_LM, R"({"rtpTsMultiplier":0})", "rtpTsMultiplier=0"},
        {SV_TEST_CODEC_LM_BASETABLE, "{}", "has no codec table"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.configuration);
        LoadedModule mod(c.file, "refused", c.configuration);
        // Loading has to succeed, so that the refusal is known to come from the registration.
        ASSERT_TRUE(mod.loaded);
        BuiltInMap m({16000, 2});
        EXPECT_FALSE(m.map.registerExternalCodec(&mod.lm));
        EXPECT_TRUE(logged(c.logText));
        // A refused module leaves the map as it was, with no half-made entry.
        EXPECT_EQ(m.map.getCodecs().size(), 40u);
        EXPECT_EQ(m.map.keyOfName("refused"), 0u);
    }
}

TEST_F(ExternalCodecTest, ModuleResultsAreChecked)
{
    // The map outlives the module of each block below, so every block ends with clearMap to drop
    // the entry before the module is unloaded.
    BuiltInMap m({16000, 2});
    std::vector<int16_t> pcm(500);
    const uint8_t payload[] = {0x5A, 0x00, 0x01};
    {
        LoadedModule mod(SV_TEST_CODEC_LM, "m", R"({"misbehave":"negativeDecode"})");
        ASSERT_TRUE(m.map.registerExternalCodec(&mod.lm));
        auto dec = m.decoder("m");
        ASSERT_TRUE(dec->start());
        // A negative count from the module is turned into 0 samples, and the failure reason tells
        // this apart from an empty result.
        EXPECT_EQ(dec->decode(payload, sizeof(payload), pcm.data(), pcm.size()), 0);
        EXPECT_EQ(dec->getDecodingFailureReason(), IDecoder::dfCodec);
        m.map.clearMap();
    }
    {
        LoadedModule mod(SV_TEST_CODEC_LM, "m", R"({"misbehave":"overReportDecode"})");
        ASSERT_TRUE(m.map.registerExternalCodec(&mod.lm));
        auto dec = m.decoder("m");
        ASSERT_TRUE(dec->start());
        // The module claims more samples than fit, and the count is cut to the 500 of the buffer,
        // so a caller can use it as a length.
        EXPECT_EQ(dec->decode(payload, sizeof(payload), pcm.data(), pcm.size()), 500);
        m.map.clearMap();
    }
    {
        LoadedModule mod(SV_TEST_CODEC_LM, "m", R"({"misbehave":"oversizedPayload"})");
        ASSERT_TRUE(m.map.registerExternalCodec(&mod.lm));
        auto enc = m.encoder("m");
        ASSERT_TRUE(enc->start());
        std::vector<int16_t> tone = sine(16000, 2, 440.0, 0.02);
        EXPECT_TRUE(encodeAll(*enc, tone, tone.size()).empty());
        EXPECT_TRUE(logged("produced 5000 bytes, more than 4096: dropped"));
        m.map.clearMap();
    }
    {
        LoadedModule mod(SV_TEST_CODEC_LM, "m", R"({"misbehave":"noInstance"})");
        ASSERT_TRUE(m.map.registerExternalCodec(&mod.lm));
        auto enc = m.encoder("m");
        EXPECT_FALSE(enc->start());
        std::vector<int16_t> tone = sine(16000, 2, 440.0, 0.02);
        EXPECT_TRUE(encodeAll(*enc, tone, tone.size()).empty());
        EXPECT_FALSE(m.decoder("m")->start());
        // After the failed create the encoder was still fed and drained, but none of that reached
        // the module, and there is no delete for an instance that never existed.
        EXPECT_EQ(mod.calls(), "create(encoder) create(decoder) ");
        m.map.clearMap();
    }
}
