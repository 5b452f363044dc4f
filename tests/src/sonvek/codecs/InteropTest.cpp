// Payloads of every built-in codec, written by the codec tool from a spoken phrase and a tone at both
// engine formats, read back by tools of their own: Python's audioop, sox, ffmpeg (raw files and RTP
// from an SDP description) and the codec2 command-line coder.

#include "Codec2Codec.h"
#include "CodecTestSupport.h"
#include "Wireline.h"

#include "../../sonvek/audio/AudioFixtures.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <codec2.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

using namespace CodecTest;
using AudioFixtures::run;

namespace
{
    // One source of the suite: a signal at an engine format. The four instances at the end of the
    // file pair a tone and a phrase with a narrow and a wide engine.
    struct SourceCase
    {
        // Both the test-name suffix and the key into prepared(), so two cases with the same name
        // would share the first one's files.
        const char* name;
        int index;              // keeps the RTP ports of tests running side by side apart
        bool tone;
        EngineFormat engine;
    };

    // GoogleTest finds this overload by argument-dependent lookup and prints the name instead of
    // the bytes of the struct.
    void PrintTo(const SourceCase& c, std::ostream* os)
    {
        *os << c.name;
    }

    // One JSON line of the codec tool. The payload type and multiplier go back to the tool when it
    // sends RTP, and framingMs widens the duration tolerance in checkDecoded.
    struct Summary
    {
        size_t packets = 0;
        int payloadType = 0;
        int multiplier = 0;
        int framingMs = 0;
    };

    // A file that cannot be opened gives an empty vector and no error, so callers notice it only
    // through a size, level or content check.
    std::vector<uint8_t> readBytes(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }

    // Builds each sample from its low and high byte, whatever the byte order of the host. An odd
    // last byte is dropped: 5 bytes give 2 samples.
    std::vector<int16_t> readPcm(const std::string& path)
    {
        std::vector<uint8_t> bytes = readBytes(path);
        std::vector<int16_t> samples(bytes.size() / 2);
        for (size_t i = 0; i < samples.size(); i++)
        {
            // The bytes 00 80 combine to 0x8000, which the cast turns into -32768.
            samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
        return samples;
    }

    // Level against a full scale of 32768: an RMS of 3276.8 hands db a ratio of 0.1. The floor of
    // 1e-9 keeps that ratio above zero for digital silence.
    double levelDb(const std::vector<int16_t>& s)
    {
        return AudioFixtures::db(std::max(AudioFixtures::rms(s.data(), s.size()), 1e-9) / 32768.0);
    }

    // rfind with position 0 can match only at the start of the name, so it serves as a prefix
    // test.
    bool isVocoder(const std::string& name)
    {
        // Speech models: a pure tone is not what they code, so only their speech level is compared.
        return name.rfind("ctC2", 0) == 0 || name == "ctSpxNb2150";
    }

    // What one source gives: the source itself at the engine format and at 8 kHz mono, and every
    // codec's payloads and own decoding as the codec tool wrote them. Each case of the source reads
    // these files and writes its own beside them under names no other case uses.
    struct Prepared
    {
        AudioFixtures::TempDir dir;
        std::vector<int16_t> pcm;
        std::vector<int16_t> mono8;
        std::map<std::string, Summary> summaries;
    };

    // SetUp gets the files of the source, made by the first case that needs them. A test then has
    // an outside tool decode the payloads and passes the result to checkDecoded, with exact byte
    // comparisons where the engine format allows them.
    class InteropTest : public CodecFixture, public ::testing::WithParamInterface<SourceCase>
    {
    protected:
        // The tool's run over every codec is most of a case's work, and the same for every case of a
        // source: it runs once per source, for all of them.
        static std::map<std::string, std::shared_ptr<Prepared>>& prepared()
        {
            // GoogleTest builds a new fixture object for each test, so what the tests share has to
            // be static. An entry is filled by the first case that runs for its source.
            static std::map<std::string, std::shared_ptr<Prepared>> bySource;
            return bySource;
        }

        // Drops the map's references after the last test of the suite, so the prepared sources do
        // not last until static destruction at exit.
        static void TearDownTestSuite() { prepared().clear(); }

        void SetUp() override
        {
            CodecFixture::SetUp();
            const SourceCase& c = GetParam();
            // The name of a parameterised test reads
            // "Codec2MatchesTheCommandLineCoder/ToneAt8000Mono", so the prefix picks out the
            // Codec2 test, and a rename must keep that prefix. Skipping here comes before prepare,
            // so a run of only this test does not make a source it will not use.
            if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).rfind("Codec2", 0) == 0
                && !(c.engine.rate == 8000 && c.engine.channels == 1))
            {
                GTEST_SKIP() << "Codec2 transmits only from an 8000 Hz mono engine";
            }
            // Set before prepare runs, which builds the sox format and the tool's --engine
            // argument from these two members.
            rate = c.engine.rate;
            channels = c.engine.channels;
            // Indexing adds a null entry for a new source; null means not prepared yet.
            std::shared_ptr<Prepared>& made = prepared()[c.name];
            if (!made)
            {
                // Filled on the side and stored only when complete. If prepare fails, the macro
                // returns from SetUp with the entry still null, so the next case of this source
                // tries again instead of reading half a set of files.
                std::shared_ptr<Prepared> fresh = std::make_shared<Prepared>();
                ASSERT_NO_FATAL_FAILURE(prepare(c, *fresh));
                made = fresh;
            }
            // This reference keeps the Prepared alive for the test, and with it the directory that
            // dir points to.
            shared = made;
            dir = &made->dir;
            source = dir->file("source.raw");
            pcm = made->pcm;
            mono8 = made->mono8;
            // Measured on the 8 kHz mono form, so one reference level serves results at the engine
            // rate and at 8000 Hz alike.
            sourceDb = levelDb(mono8);
            summaries = made->summaries;
        }

        // Writes the source, reads it back, derives the 8 kHz mono form and runs the tool over
        // every codec. Its ASSERT macros only return from this function, so the caller must check
        // for fatal failures, as SetUp does.
        void prepare(const SourceCase& c, Prepared& p)
        {
            const std::string raw = p.dir.file("source.raw");
            int rc = 0;
            std::string said;
            std::string format = "-r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 -e signed -t raw";
            if (c.tone)
            {
                // Two seconds of 440 Hz at half of full scale. Both the length and the frequency
                // are repeated as constants in checkDecoded.
                said = run("sox -n " + format + " '" + raw + "' synth 2 sine 440 vol 0.5", &rc);
            }
            else
            {
                // The phrase is spoken to a WAV file, then converted to the engine format and cut
                // to its first two seconds. It has to last at least that long, since the size
                // check below is exact.
                std::string wav = p.dir.file("speech.wav");
                said = run("espeak-ng -s 150 -w '" + wav
                               + "' 'The quick brown fox jumps over the lazy dog. Push to talk, the group hears "
                                 "every word.' && sox '" + wav + "' " + format + " '" + raw + "' trim 0 2",
                           &rc);
            }
            ASSERT_EQ(rc, 0) << said;
            p.pcm = readPcm(raw);
            // Two seconds in interleaved samples: 16000 for 8000 Hz mono, 64000 for 16000 Hz
            // stereo. Later checks, such as the GSM file size, count on this length.
            ASSERT_EQ(p.pcm.size(), static_cast<size_t>(2 * rate * channels));
            if (channels == 2)
            {
                // The same signal as the mono source, for comparisons at 8 kHz mono.
                said = run("sox " + AudioFixtures::rawSpec(rate, channels) + " '" + raw + "' -r 8000 -c 1 -b 16 -e signed -t raw '"
                               + p.dir.file("source8.raw") + "'",
                           &rc);
                ASSERT_EQ(rc, 0) << said;
            }
            // The choice looks at the channel count alone, which is enough while the only mono
            // sources run at 8000 Hz. A mono source at another rate would need a conversion here.
            p.mono8 = channels == 2 ? readPcm(p.dir.file("source8.raw")) : p.pcm;

            // Only the summary lines: the codecs' warnings go to stderr.
            std::string out = run("(" + std::string(SV_CODEC_TOOL) + " all --engine " + std::to_string(rate) + "/"
                                      + std::to_string(channels) + " --block-ms 30 '" + raw + "' '" + p.dir.path + "' 2>/dev/null)",
                                  &rc);
            ASSERT_EQ(rc, 0) << out;
            std::istringstream lines(out);
            std::string line;
            while (std::getline(lines, line))
            {
                // With exceptions turned off, a line that is not JSON gives a discarded value,
                // which is no object. The next check then fails and shows the line, instead of an
                // exception ending the test.
                nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
                ASSERT_TRUE(j.is_object()) << line;
                Summary s;
                s.packets = j["packets"];
                s.payloadType = j["payloadType"];
                s.multiplier = j["multiplier"];
                s.framingMs = j["framingMs"];
                p.summaries[j["name"]] = s;
            }
            // The map is keyed by name, so a missing codec and a name printed twice both leave it
            // short. Adding or removing a built-in codec means changing this number.
            ASSERT_EQ(p.summaries.size(), 40u);
        }

        std::string rec(const std::string& name) { return dir->file(name + ".rec"); }

        // The payloads of one codec as the tool wrote them: 2-byte length, 4-byte sample count, payload.
        std::vector<std::vector<uint8_t>> payloads(const std::string& name)
        {
            // Walks the records by their length field. A record of length 20 at offset 0 has its
            // payload at bytes 6 to 25 and the next record at 26; fewer than 6 remaining bytes end
            // the loop.
            std::vector<uint8_t> b = readBytes(rec(name));
            std::vector<std::vector<uint8_t>> out;
            for (size_t at = 0; at + 6 <= b.size();)
            {
                // The length is little-endian, low byte first. The sample count that follows it is
                // stepped over unread.
                size_t len = b[at] | (b[at + 1] << 8);
                at += 6;
                // ASSERT cannot be used in a function that returns a value, so a record running
                // past the end is reported here and the copy below is clamped to the file.
                EXPECT_LE(at + len, b.size());
                out.emplace_back(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(std::min(at + len, b.size())));
                at += len;
            }
            return out;
        }

        // The payloads back to back (less `skip` leading bytes each, after `header`) in DIR/<file>.
        std::string concat(const std::string& name, const std::string& file, size_t skip = 0, const std::string& header = "")
        {
            std::vector<uint8_t> all(header.begin(), header.end());
            for (const auto& p : payloads(name))
            {
                // A payload of `skip` bytes or fewer adds nothing; without the test the start of
                // the range could lie beyond its end.
                if (p.size() > skip)
                {
                    all.insert(all.end(), p.begin() + static_cast<long>(skip), p.end());
                }
            }
            std::string out = dir->file(file);
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before a tool is given its path.
            std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
            return out;
        }

        // A decoded result: the source's duration (within a packet and the converters' delay), its level
        // and, for the tone, no gap and no repeat.
        void checkDecoded(const std::string& name, const std::vector<int16_t>& decoded, int decodedRate, int decodedChannels,
                          const char* decoder)
        {
            SCOPED_TRACE(name + " decoded by " + decoder);
            // Indexing adds an empty entry for an unknown name, whose framing of 0 leaves the
            // tolerance at its minimum.
            const Summary& s = summaries[name];
            double seconds = static_cast<double>(decoded.size()) / decodedRate / decodedChannels;
            // Up to one packet may be missing at the end, plus 20 ms for converter delay: 60 ms
            // framing allows 0.08 s, while 20 ms framing would give 0.04 s and is raised to 0.06
            // s.
            double tolerance = std::max(0.06, s.framingMs / 1000.0 + 0.02);
            EXPECT_NEAR(seconds, 2.0, tolerance);
            std::vector<int16_t> first = firstChannel(decoded, decodedChannels);
            if (!GetParam().tone || !isVocoder(name))
            {
                // Speech gets 4 dB of room and the tone 3 dB. A vocoder's tone does not reach this
                // line.
                EXPECT_NEAR(levelDb(first), sourceDb, GetParam().tone ? 3.0 : 4.0);
            }
            if (GetParam().tone && !isVocoder(name))
            {
                // A lost or repeated stretch shows as a step in phase. Taking 20 ms out of 440 Hz
                // removes 8.8 cycles, which leaves a step of 0.2 cycle, above the limit of 0.15.
                Continuity k = continuity(first, decodedRate, 440.0);
                // Requires enough measured windows for the two limits below to mean something; a
                // result too short to measure cannot pass by default.
                EXPECT_GT(k.windows, 60u);
                EXPECT_LT(k.maxPhaseJumpCycles, 0.15);
                EXPECT_GT(k.minLevel, 0.5);
            }
        }

        // True when the engine already runs at the 8 kHz mono format of the narrowband codecs. No
        // resampling or downmix comes before the encoder then, so its output can be compared byte
        // for byte with another coder fed the same file.
        bool narrowEngine() const { return rate == 8000 && channels == 1; }

        std::shared_ptr<Prepared> shared;
        const AudioFixtures::TempDir* dir = nullptr;       // the source's, in shared
        int rate = 0;
        int channels = 0;
        std::string source;
        std::vector<int16_t> pcm;
        std::vector<int16_t> mono8;
        double sourceDb = 0.0;
        // A copy for each test, so a lookup by an unknown name does not add an entry to the shared
        // map.
        std::map<std::string, Summary> summaries;
    };

    // In the file test the position in this list is also the ffmpeg input number, with G.729
    // following as the next input.
    const char* const AMR_NAMES[] = {"ctAmrNb4750", "ctAmrNb5150", "ctAmrNb5900", "ctAmrNb6700",
                                     "ctAmrNb7400", "ctAmrNb7950", "ctAmrNb10200", "ctAmrNb12200"};
}

// Checks the decodings the tool itself wrote, which are in the engine format and so are measured
// with the engine's rate and channels.
TEST_P(InteropTest, OwnDecodersGiveTheSourceBack)
{
    for (const auto& kv : summaries)
    {
        const std::string& name = kv.first;
        std::vector<int16_t> decoded = readPcm(dir->file(name + ".raw"));
        if (name.rfind("ctC2", 0) == 0 && !narrowEngine())
        {
            // Codec2 transmits only from an 8000 Hz mono engine.
            EXPECT_EQ(kv.second.packets, 0u) << name;
            // Without packets there is no two-second result for checkDecoded to measure.
            continue;
        }
        ASSERT_GT(kv.second.packets, 0u) << name;
        checkDecoded(name, decoded, rate, channels, "its own decoder");
    }
}

// sox decodes both G.711 laws for every source. The comparison with audioop needs the narrow
// engine, since a wide source is converted to 8 kHz before the encoder.
TEST_P(InteropTest, G711AndPcmReadBySoxAndAudioop)
{
    std::string spec = " -t raw -r 8000 -c 1 ";
    for (const char* law : {"ulaw", "alaw"})
    {
        std::string name = std::string("ctG711") + law;
        std::string file = concat(name, std::string(law) + ".bin");
        std::string out = dir->file(std::string(law) + ".raw");
        int rc = 0;
        std::string said = run("sox" + spec + "-e " + (law[0] == 'u' ? "u-law" : "a-law") + " '" + file + "' -t raw -e signed -b 16 '" + out + "'", &rc);
        ASSERT_EQ(rc, 0) << said;
        checkDecoded(name, readPcm(out), 8000, 1, "sox");
    }
    if (narrowEngine())
    {
        // Reads ulaw.bin and alaw.bin, which the loop above has just written, so it has to come
        // after it. audioop is deprecated, and -W ignore keeps the import's warning out of the
        // output.
        int rc = 0;
        std::string said = run("cd '" + dir->path + "' && python3 -W ignore -c \"import audioop; s=open('source.raw','rb').read(); "
                               "open('ulaw.ref','wb').write(audioop.lin2ulaw(s,2)); open('alaw.ref','wb').write(audioop.lin2alaw(s,2))\"",
                               &rc);
        ASSERT_EQ(rc, 0) << said;
        EXPECT_EQ(readBytes(dir->file("ulaw.bin")), readBytes(dir->file("ulaw.ref")));
        EXPECT_EQ(readBytes(dir->file("alaw.bin")), readBytes(dir->file("alaw.ref")));
    }

    // PCM is the engine format itself, little-endian.
    std::string pcmFile = concat("ctPcm", "pcm.bin");
    // Equal only if the packets cover the whole source: samples left behind in the encoder would
    // make the file shorter.
    EXPECT_EQ(readBytes(pcmFile), readBytes(source));
    int rc = 0;
    // remix 1 keeps the first channel, which is why the result is checked below as one channel at
    // the engine rate.
    std::string stats = run("sox -t raw -e signed -b 16 -L -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " '"
                                + pcmFile + "' -t raw -e signed -b 16 -L -c 1 '" + dir->file("pcm.raw") + "' remix 1",
                            &rc);
    ASSERT_EQ(rc, 0) << stats;
    checkDecoded("ctPcm", readPcm(dir->file("pcm.raw")), rate, 1, "sox");
}

TEST_P(InteropTest, GsmMatchesSox)
{
    std::string file = concat("ctGsm610", "gsm.gsm");
    if (narrowEngine())
    {
        int rc = 0;
        std::string said = run("sox " + AudioFixtures::rawSpec(8000, 1) + " '" + source + "' -t gsm '" + dir->file("sox.gsm") + "'", &rc);
        ASSERT_EQ(rc, 0) << said;
        std::vector<uint8_t> ours = readBytes(file);
        std::vector<uint8_t> theirs = readBytes(dir->file("sox.gsm"));
        // Two seconds are 100 frames of 20 ms at 33 bytes each. The full-rate GSM coder is
        // specified bit for bit, so conforming encoders agree on the same input.
        ASSERT_EQ(ours.size(), 3300u);
        EXPECT_EQ(ours, theirs);
    }
    // With a wide engine this decoding is the only check, as sox would have to be given the
    // converted samples to produce the same bytes.
    int rc = 0;
    std::string out = dir->file("gsm.raw");
    std::string said = run("sox -t gsm -r 8000 -c 1 '" + file + "' -t raw -e signed -b 16 '" + out + "'", &rc);
    ASSERT_EQ(rc, 0) << said;
    checkDecoded("ctGsm610", readPcm(out), 8000, 1, "sox");
}

// One ffmpeg run takes nine inputs and writes nine outputs. The -map index ties each output to its
// input, so the two argument lists must grow in step, and one bad file fails the whole run.
TEST_P(InteropTest, AmrAndG729FilesDecodeWithFfmpeg)
{
    std::string inputs, outputs;
    int index = 0;
    for (const char* name : AMR_NAMES)
    {
        // The storage frames behind the file magic, without the leading no-mode-request octet.
        std::string file = concat(name, std::string(name) + ".amr", 1, "#!AMR\n");
        inputs += " -i '" + file + "'";
        outputs += " -map " + std::to_string(index++) + ":a -f s16le -ar 8000 -ac 1 '" + dir->file(std::string(name) + ".ff") + "'";
    }
    std::string g729 = concat("ctG729a", "g729.bin");
    // Raw G.729 has no file header to recognise, so its format is named before the input.
    inputs += " -f g729 -i '" + g729 + "'";
    outputs += " -map " + std::to_string(index) + ":a -f s16le -ar 8000 -ac 1 '" + dir->file("ctG729a.ff") + "'";
    int rc = 0;
    std::string said = run("ffmpeg -hide_banner -loglevel error -y" + inputs + outputs, &rc);
    ASSERT_EQ(rc, 0) << said;
    for (const char* name : AMR_NAMES)
    {
        checkDecoded(name, readPcm(dir->file(std::string(name) + ".ff")), 8000, 1, "ffmpeg");
    }
    checkDecoded("ctG729a", readPcm(dir->file("ctG729a.ff")), 8000, 1, "ffmpeg");
}

// Every codec that has an RTP form ffmpeg reads, each as its own stream of one SDP description, sent
// to ports on 127.0.0.1 of the test's network namespace.
TEST_P(InteropTest, RtpStreamsDecodeWithFfmpeg)
{
    // The fixed names come first, then the Opus and Speex codecs picked from the summaries by
    // prefix, so another bit rate of either joins without a change here.
    std::vector<std::pair<std::string, std::string>> streams = {
        {"ctG711ulaw", "PCMU/8000"}, {"ctG711alaw", "PCMA/8000"}, {"ctGsm610", "GSM/8000"}};
    for (const char* name : AMR_NAMES)
    {
        streams.push_back({name, "AMR/8000"});
    }
    for (const auto& kv : summaries)
    {
        if (kv.first.rfind("ctOpus", 0) == 0)
        {
            // The RTP format for Opus always declares 48000 Hz and two channels, even when the
            // coded audio is mono or of a lower rate.
            streams.push_back({kv.first, "opus/48000/2"});
        }
        if (kv.first.rfind("ctSpxNb", 0) == 0)
        {
            streams.push_back({kv.first, "speex/8000"});
        }
    }
    // Above the kernel's ephemeral range (32768 to 60999), which other tests' sockets draw from.
    const int basePort = 61000 + 100 * GetParam().index;
    std::string sdp = "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=codecs\nc=IN IP4 127.0.0.1\nt=0 0\n";
    std::string maps, sends;
    for (size_t i = 0; i < streams.size(); i++)
    {
        const Summary& s = summaries[streams[i].first];
        // RTP takes the even ports and leaves the odd one above each to RTCP. Case 3 puts its
        // third stream on 61000 + 300 + 4 = 61304. Even 40 streams would use 80 ports, within the
        // 100 between cases.
        int port = basePort + 2 * static_cast<int>(i);
        std::string pt = std::to_string(s.payloadType);
        sdp += "m=audio " + std::to_string(port) + " RTP/AVP " + pt + "\na=rtpmap:" + pt + " " + streams[i].second + "\n";
        if (streams[i].second.rfind("AMR", 0) == 0)
        {
            // The default AMR layout packs bits without octet boundaries. These payloads start
            // with a whole mode-request octet, so the receiver has to be told.
            sdp += "a=fmtp:" + pt + " octet-align=1\n";
        }
        // ffmpeg numbers the streams in the order of the m= lines, so i names the same codec in
        // the SDP, the map and the tool's arguments.
        maps += " -map 0:" + std::to_string(i) + " -f s16le -ar 8000 -ac 1 '" + dir->file(streams[i].first + ".rtp") + "'";
        sends += " --stream " + std::to_string(port) + "," + pt + "," + std::to_string(s.multiplier) + "," + rec(streams[i].first);
    }
    std::ofstream(dir->file("codecs.sdp")) << sdp;
    char lastPort[8];
    // /proc/net/udp lists local ports as four upper-case hex digits: 61000 appears as EE48. The
    // last stream's port stands for all of them, because packets sent before the sockets are open
    // would be lost.
    std::snprintf(lastPort, sizeof(lastPort), "%04X", basePort + 2 * static_cast<int>(streams.size() - 1));

    // ffmpeg ends when every stream has said BYE; the wait for its sockets and for its end is
    // bounded only against a hang.
    std::string script =
        "ffmpeg -hide_banner -loglevel error -y -protocol_whitelist file,udp,rtp -i '" + dir->file("codecs.sdp") + "'" + maps
        + " > '" + dir->file("ffmpeg.log") + "' 2>&1 & ff=$!; "
          "for i in $(seq 600); do grep -q ':"
        + lastPort + " ' /proc/net/udp && break; sleep 0.05; done; " + SV_CODEC_TOOL + " rtp --engine " + std::to_string(rate) + "/"
        + std::to_string(channels) + sends + " && timeout 60 tail --pid=$ff -f /dev/null; wait $ff";
    // The polling gives up after 600 steps of 0.05 s, about 30 s. tail --pid returns when ffmpeg
    // exits, and the closing wait makes the script's status that of ffmpeg.
    std::ofstream(dir->file("rtp.sh")) << script << "\n";
    int rc = 0;
    std::string said = run("bash '" + dir->file("rtp.sh") + "'", &rc);
    // ffmpeg's messages went to a log file, so they are added here to explain a failure.
    ASSERT_EQ(rc, 0) << said << AudioFixtures::run("cat '" + dir->file("ffmpeg.log") + "'");
    for (const auto& st : streams)
    {
        checkDecoded(st.first, readPcm(dir->file(st.first + ".rtp")), 8000, 1, "ffmpeg from RTP");
    }
}

// The library's frames, as the command-line coder writes them (each in whole bytes), packed four to a
// payload, are the payloads; the payloads unpacked again are frames the command-line decoder reads.
TEST_P(InteropTest, Codec2MatchesTheCommandLineCoder)
{
    // Codec names beside the mode names of c2enc and c2dec, which differ for 700.
    const std::pair<const char*, const char*> modes[] = {
        {"ctC2450", "450"},   {"ctC2700", "700C"},  {"ctC21200", "1200"}, {"ctC21300", "1300"},
        {"ctC21400", "1400"}, {"ctC21600", "1600"}, {"ctC22400", "2400"}, {"ctC23200", "3200"}};
    for (const auto& m : modes)
    {
        SCOPED_TRACE(m.first);
        std::string frames = dir->file(std::string(m.second) + ".c2bin");
        int rc = 0;
        std::string said = run("c2enc " + std::string(m.second) + " '" + source + "' '" + frames + "'", &rc);
        ASSERT_EQ(rc, 0) << said;
        // Skipping the four characters of "ctC2" leaves the rate: "ctC21300" gives 1300. The
        // instance is needed only to learn the bits in a frame and is destroyed straight after.
        CODEC2* lib = codec2_create(Codec2Shared::modeOfRate(std::atoi(m.first + 4)));
        ASSERT_NE(lib, nullptr);
        size_t nbits = static_cast<size_t>(codec2_bits_per_frame(lib));
        codec2_destroy(lib);
        // Rounds up to whole bytes, as the command-line coder pads each frame. A 52-bit frame
        // takes 7 bytes in its file, while four of them packed without padding take 208 bits, or
        // 26 bytes.
        size_t frameBytes = (nbits + 7) / 8;

        std::vector<std::vector<uint8_t>> ours = payloads(m.first);
        // Without payloads the comparison loop would run zero times and pass.
        ASSERT_FALSE(ours.empty());
        std::vector<uint8_t> theirs = readBytes(frames);
        WirelineBitPacker bp;
        bp.allocate(4 * nbits);
        for (size_t i = 0; i < ours.size(); i++)
        {
            // Checked before the read below goes into the coder's file. Frames it has beyond our
            // last payload are not compared.
            ASSERT_LE((i + 1) * 4 * frameBytes, theirs.size());
            bp.reset();
            for (size_t b = 0; b < 4; b++)
            {
                // Payload i holds frames 4i to 4i+3, so block 3 of payload 2 starts at 11 *
                // frameBytes.
                bp.appendBlock(theirs.data() + (4 * i + b) * frameBytes, nbits);
            }
            ASSERT_EQ(ours[i], std::vector<uint8_t>(bp.getBuffer(), bp.getBuffer() + bp.getBufferSize())) << "payload " << i;
        }

        std::vector<uint8_t> unpacked;
        WirelineBitUnpacker bu;
        // The largest Codec2 frame is 64 bits, which just fills these 8 bytes.
        uint8_t frame[8];
        for (const auto& p : ours)
        {
            bu.assign(p.data(), p.size());
            while (bu.pullBlock(frame, nbits))
            {
                // Puts each frame back on a byte boundary, the layout c2dec reads.
                unpacked.insert(unpacked.end(), frame, frame + frameBytes);
            }
        }
        std::string in = dir->file(std::string(m.second) + ".unpacked");
        std::string out = dir->file(std::string(m.second) + ".c2raw");
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(unpacked.data()), static_cast<std::streamsize>(unpacked.size()));
        said = run("c2dec " + std::string(m.second) + " '" + in + "' '" + out + "'", &rc);
        ASSERT_EQ(rc, 0) << said;
        // These are all vocoder names, so the tone is checked for duration only and the phrase for
        // its level as well.
        checkDecoded(m.first, readPcm(out), 8000, 1, "c2dec");
    }
}

// Each index must stay unique, since it selects a range of ports. The generator takes test names
// from the cases, and GoogleTest allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Sources, InteropTest,
                         ::testing::Values(SourceCase{"ToneAt8000Mono", 0, true, {8000, 1}},
                                           SourceCase{"SpeechAt8000Mono", 1, false, {8000, 1}},
                                           SourceCase{"ToneAt16000Stereo", 2, true, {16000, 2}},
                                           SourceCase{"SpeechAt16000Stereo", 3, false, {16000, 2}}),
                         [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });
