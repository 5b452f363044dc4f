// Encodes and decodes raw PCM with any entry of the built-in codec map, so that independent tools
// can judge the payloads. Payloads are stored as records: 2-byte length, 4-byte sample count (both
// little-endian), then the payload.
//
//   sv_codec_tool encode --codec NAME --engine RATE/CH [--framing MS] [--blocks N] [--dtx]
//                        [--block-ms MS] IN.raw OUT.rec
//   sv_codec_tool decode --codec NAME --engine RATE/CH IN.rec OUT.raw
//   sv_codec_tool all --engine RATE/CH [--block-ms MS] IN.raw DIR  (every built-in entry, 20 ms framing:
//                        DIR/<name>.rec and its decoding DIR/<name>.raw)
//   sv_codec_tool rtp --engine RATE/CH --stream PORT,PT,MULTIPLIER,IN.rec [--stream ...]
//   sv_codec_tool split IN.rec DIR                            (one file per payload)
//
// encode and all print one JSON line per codec: name, packets, payloadType, multiplier, framingMs,
// smoothingMs, samples.

#include "G711.h"
#include "IDecoder.h"
#include "IEncoder.h"
#include "IEngineAudioFormat.h"
#include "ILogger.h"
#include "RtpPayloadManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
    // Warnings and worse on stderr, so that stdout holds only the summary line.
    class StderrLogger : public ILogger
    {
    public:
        StderrLogger() { setMaxLevel(warning); }
        void d(const char*, const char*, ...) override {}
        void i(const char*, const char*, ...) override {}
        void w(const char* tag, const char* format, ...) override
        {
            va_list a;
            va_start(a, format);
            line("W", tag, format, a);
            va_end(a);
        }
        void e(const char* tag, const char* format, ...) override
        {
            va_list a;
            va_start(a, format);
            line("E", tag, format, a);
            va_end(a);
        }
        void f(const char* tag, const char* format, ...) override
        {
            va_list a;
            va_start(a, format);
            line("F", tag, format, a);
            va_end(a);
        }

    private:
        // vfprintf consumes the argument list, so the callers do nothing with it afterwards except
        // va_end.
        static void line(const char* level, const char* tag, const char* format, va_list a)
        {
            std::fprintf(stderr, "%s/%s: ", level, tag);
            std::vfprintf(stderr, format, a);
            std::fputc('\n', stderr);
        }
    };

    struct Record
    {
        uint32_t samples = 0;
        // At most 65535 bytes when read from a file, as the stored length has two bytes.
        std::vector<uint8_t> payload;
    };

    struct Args
    {
        // Keys keep their leading dashes, so lookups are written as get("--codec").
        std::map<std::string, std::string> options;
        std::vector<std::string> positional;
        // Kept apart from options because the map holds one value per key and a repeated --stream
        // would overwrite the one before.
        std::vector<std::string> streams;       // every --stream

        std::string get(const std::string& key, const std::string& fallback = "") const
        {
            auto it = options.find(key);
            return it != options.end() ? it->second : fallback;
        }
        // The fallback stands in only for an absent option; a value that does not start with a
        // number becomes 0 through atoi.
        int number(const std::string& key, int fallback) const
        {
            auto it = options.find(key);
            return it != options.end() ? std::atoi(it->second.c_str()) : fallback;
        }
        bool has(const std::string& key) const { return options.count(key) != 0; }
    };

    // Starts at index 2, after the program name and the command. An option that needs a value but
    // is the last word falls through to the positional arguments, where encode, decode and all
    // then notice a wrong count.
    Args parse(int argc, char** argv)
    {
        Args a;
        for (int i = 2; i < argc; i++)
        {
            std::string s = argv[i];
            // Tested before the general "--" branch, which would otherwise take the next argument
            // as the value of this flag.
            if (s == "--dtx")
            {
                a.options[s] = "1";
            }
            else if (s == "--stream" && i + 1 < argc)
            {
                a.streams.push_back(argv[++i]);
            }
            else if (s.rfind("--", 0) == 0 && i + 1 < argc)
            {
                a.options[s] = argv[++i];
            }
            else
            {
                a.positional.push_back(s);
            }
        }
        return a;
    }

    // Ends the process with status 2, so callers need no error path and may use their values
    // directly after a check.
    [[noreturn]] void fail(const std::string& why)
    {
        std::fprintf(stderr, "sv_codec_tool: %s\n", why.c_str());
        std::exit(2);
    }

    std::vector<uint8_t> readFile(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        if (!f)
        {
            fail("cannot read " + path);
        }
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }

    void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!f)
        {
            fail("cannot write " + path);
        }
    }

    // Walks the file header by header. A payload that runs past the end of the file is fatal,
    // while one to five leftover bytes, too few for a header, are ignored.
    std::vector<Record> readRecords(const std::string& path)
    {
        std::vector<uint8_t> b = readFile(path);
        std::vector<Record> out;
        size_t at = 0;
        while (at + 6 <= b.size())
        {
            // Low byte first: 2C 01 gives 0x012C, a payload of 300 bytes.
            size_t len = b[at] | (b[at + 1] << 8);
            Record r;
            // The top byte is widened to unsigned before its shift, because a byte promotes to int
            // and a value of 0x80 or more would be shifted into the sign bit.
            r.samples = static_cast<uint32_t>(b[at + 2] | (b[at + 3] << 8) | (b[at + 4] << 16)) | (static_cast<uint32_t>(b[at + 5]) << 24);
            at += 6;
            if (at + len > b.size())
            {
                fail("truncated record file " + path);
            }
            r.payload.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
            at += len;
            out.push_back(std::move(r));
        }
        return out;
    }

    // The writing side of readRecords, so both must keep the same layout. The length must fit 16
    // bits, as higher bits are cut off. A count of 640 samples is 0x0280 and is stored as 80 02 00
    // 00.
    void appendRecord(std::vector<uint8_t>& out, const uint8_t* p, size_t len, size_t samples)
    {
        out.push_back(static_cast<uint8_t>(len & 0xFF));
        out.push_back(static_cast<uint8_t>(len >> 8));
        for (int i = 0; i < 4; i++)
        {
            out.push_back(static_cast<uint8_t>((samples >> (8 * i)) & 0xFF));
        }
        out.insert(out.end(), p, p + len);
    }

    void engineFormat(const Args& a, int& rate, int& channels)
    {
        std::string e = a.get("--engine", "16000/2");
        // Both numbers must be read; "16000" without a channel count is refused.
        if (std::sscanf(e.c_str(), "%d/%d", &rate, &channels) != 2)
        {
            fail("bad --engine " + e);
        }
    }

    struct Engine
    {
        int rate = 0;
        int channels = 0;
        // Declared before map, which is built from a pointer to it, so that it is destroyed after
        // map.
        FixedEngineAudioFormat format{0, 0};
        std::unique_ptr<RtpPayloadManager> map;

        explicit Engine(const Args& a)
        {
            engineFormat(a, rate, channels);
            // The real rate and channels must be in place before the manager is given the address
            // of format.
            format = FixedEngineAudioFormat(rate, channels);
            map.reset(new RtpPayloadManager(&format));
            std::vector<ConfigurationObjects::RtpMapEntry> list = RtpPayloadManager::defaultRtpMap();
            map->updateMap(&list);
        }
    };

    // Takes the samples in the byte order of the host. An odd last byte is dropped: 5 bytes give 2
    // samples.
    std::vector<int16_t> readPcm(const std::string& path)
    {
        std::vector<uint8_t> raw = readFile(path);
        std::vector<int16_t> pcm(raw.size() / 2);
        std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
        return pcm;
    }

    void encodeOne(const Args& a, Engine& e, const std::string& name, const std::vector<int16_t>& pcm,
                   const std::string& outPath)
    {
        std::unique_ptr<IEncoder> enc(e.map->getEncoderByName(name, a.has("--dtx")));
        if (!enc)
        {
            fail("no encoder for " + name);
        }
        // Framing and block count are set before start(), and the framing actually in use is read
        // back from the encoder for the summary line.
        enc->setFramingMs(static_cast<uint16_t>(a.number("--framing", 20)));
        enc->setBlockCount(static_cast<uint16_t>(a.number("--blocks", 0)));
        if (!enc->start())
        {
            fail("encoder " + name + " did not start");
        }
        // Counts 16-bit values over all channels: at 16000/2 and 20 ms this is 16 * 2 * 20 = 640.
        size_t block = static_cast<size_t>(e.rate / 1000 * e.channels * a.number("--block-ms", 20));
        std::vector<uint8_t> out;
        uint8_t payload[IEncoder::MAX_PAYLOAD_BYTES];
        size_t packets = 0, total = 0;
        for (size_t at = 0; at < pcm.size(); at += block)
        {
            // The last block may be short: 1500 values in blocks of 640 are fed as 640, 640 and
            // 220.
            size_t n = std::min(block, pcm.size() - at);
            enc->feed(pcm.data() + at, n, AudioUtils::Vad::vrUnknown);
            size_t samples = 0;
            // Block length and packet length are independent, so one feed may complete no packet
            // or several; extract is called until it returns 0, and each packet becomes a record
            // of its own.
            while (size_t len = enc->extract(payload, &samples))
            {
                appendRecord(out, payload, len, samples);
                packets++;
                total += samples;
            }
        }
        writeFile(outPath, out);
        // Comes after the write, so a file that could not be written leaves no summary line.
        // Stdout carries nothing else, which lets a caller parse it line by line.
        std::printf("{\"name\":\"%s\",\"packets\":%zu,\"payloadType\":%u,\"multiplier\":%u,\"framingMs\":%u,"
                    "\"smoothingMs\":%g,\"samples\":%zu}\n",
                    name.c_str(), packets, enc->getPayloadType(), enc->getRtpTsMultiplier(), enc->getFramingMs(),
                    enc->getSmoothingTxMs(), total);
        enc->stop();
    }

    // One decoder takes all records in file order, so any state it keeps carries over from packet
    // to packet.
    void decodeOne(Engine& e, const std::string& name, const std::string& inPath, const std::string& outPath)
    {
        std::unique_ptr<IDecoder> dec(e.map->getDecoderByName(name));
        if (!dec || !dec->start())
        {
            fail("no decoder for " + name);
        }
        std::vector<int16_t> pcm(IDecoder::DEFAULT_MAX_OUTPUT_SAMPLES);
        std::vector<uint8_t> out;
        for (const Record& r : readRecords(inPath))
        {
            int n = dec->decode(r.payload.data(), r.payload.size(), pcm.data(), pcm.size());
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
            // The result counts 16-bit values, so 320 adds 640 bytes. Zero or a negative result
            // adds nothing: the output gets shorter there, with no silence put in its place.
            out.insert(out.end(), bytes, bytes + 2 * static_cast<size_t>(n > 0 ? n : 0));
        }
        writeFile(outPath, out);
        dec->stop();
    }

    int encode(const Args& a)
    {
        if (a.positional.size() != 2)
        {
            fail("encode needs IN.raw OUT.rec");
        }
        Engine e(a);
        encodeOne(a, e, a.get("--codec"), readPcm(a.positional[0]), a.positional[1]);
        return 0;
    }

    int decode(const Args& a)
    {
        if (a.positional.size() != 2)
        {
            fail("decode needs IN.rec OUT.raw");
        }
        Engine e(a);
        decodeOne(e, a.get("--codec"), a.positional[0], a.positional[1]);
        return 0;
    }

    // Every entry of the built-in map: DIR/<name>.rec, and its decoding DIR/<name>.raw.
    int all(const Args& a)
    {
        if (a.positional.size() != 2)
        {
            fail("all needs IN.raw DIR");
        }
        Engine e(a);
        std::vector<int16_t> pcm = readPcm(a.positional[0]);
        std::vector<std::string> names;
        // The names are copied out first, so the loop that creates codecs does not iterate over
        // the manager's own map.
        for (const auto& kv : e.map->getCodecs())
        {
            names.push_back(kv.second.name);
        }
        for (const std::string& name : names)
        {
            // The directory must already exist, since opening an output file does not create one.
            std::string base = a.positional[1] + "/" + name;
            encodeOne(a, e, name, pcm, base + ".rec");
            // Reads back the file that encodeOne has just written, so the two calls must stay in
            // this order.
            decodeOne(e, name, base + ".rec", base + ".raw");
        }
        return 0;
    }

    // The RTP clock advance of one packet, as the group computes it.
    uint32_t timestampStep(uint32_t multiplier, size_t samples, int rate, int channels)
    {
        // Here the samples are taken as clock ticks, rounded down to a multiple of 8, and rate and
        // channels play no part: 320 samples advance the clock by 320.
        if (multiplier == 8)
        {
            return static_cast<uint32_t>(multiplier * (samples / 8));
        }
        // Reduces the count to one channel at 8 kHz, where 8 samples last one millisecond. With
        // 640 samples at 16000/2, s is 640 / 2 / 2 = 160, or 20 ms, and a multiplier of 48 gives
        // 960. The rate must be at least 8000 and channels at least 1, as both end up as divisors.
        size_t s = samples / static_cast<size_t>(channels) / static_cast<size_t>(rate / 8000);
        return static_cast<uint32_t>(multiplier * (s / 8));
    }

    // Bytes waiting in the receive queue of the local UDP socket bound to `port`, -1 when there is none.
    long receiveQueueOf(int port)
    {
        std::ifstream f("/proc/net/udp");
        std::string line;
        // Skips the heading line of the table.
        std::getline(f, line);
        char want[8];
        // The table shows ports as four upper-case hex digits, so 5060 is looked for as ":13C4".
        std::snprintf(want, sizeof(want), ":%04X", port);
        while (std::getline(f, line))
        {
            char local[64] = {}, remote[64] = {};
            unsigned st = 0;
            unsigned long tx = 0, rx = 0;
            // The slot number is skipped and not counted, which leaves five fields. The length
            // test accepts the match only where it ends the local address, as in "0100007F:13C4".
            // The queue sizes are hexadecimal as well.
            if (std::sscanf(line.c_str(), "%*d: %63s %63s %x %lx:%lx", local, remote, &st, &tx, &rx) == 5
                && std::strstr(local, want) != nullptr && std::strlen(std::strstr(local, want)) == 5)
            {
                return static_cast<long>(rx);
            }
        }
        // Not above zero, so the loop in rtp does not wait for a port that has no socket.
        return -1;
    }

    struct Stream
    {
        int port = 0;
        int pt = 0;
        uint32_t multiplier = 8;
        std::vector<Record> records;
        // Sequence number and timestamp belong to one stream and advance with each packet sent;
        // being unsigned, they wrap to 0 as RTP expects.
        uint16_t seq = 1;
        uint32_t ts = 0;
        uint32_t ssrc = 0;
    };

    // Most significant byte first, the network order of RTP and RTCP fields: 0x5EC0DEC0 is written
    // as 5E C0 DE C0.
    void putBe32(uint8_t* p, uint32_t v)
    {
        for (int i = 0; i < 4; i++)
        {
            p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        }
    }

    // Sends every stream's payloads as RTP to 127.0.0.1, one packet of each stream per round, then
    // ends each stream with an RTCP BYE.
    int rtp(const Args& a)
    {
        int rate = 0, channels = 0;
        // Should be the format the records were encoded with, since their sample counts are turned
        // into clock steps with this rate and channel count.
        engineFormat(a, rate, channels);
        std::vector<Stream> streams;
        for (const std::string& spec : a.streams)
        {
            Stream st;
            char file[4096] = {};
            unsigned mult = 0;
            // The file comes last because %s also takes commas; it stops at white space, so the
            // path cannot contain any. The width of 4095 leaves room for the terminating zero.
            if (std::sscanf(spec.c_str(), "%d,%d,%u,%4095s", &st.port, &st.pt, &mult, file) != 4)
            {
                fail("bad --stream " + spec);
            }
            st.multiplier = mult;
            st.records = readRecords(file);
            // Each stream gets its own SSRC, the second one 0x5EC0DEC1, so streams stay distinct
            // even when they share a port.
            st.ssrc = 0x5EC0DEC0u + static_cast<uint32_t>(streams.size());
            streams.push_back(std::move(st));
        }
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size_t rounds = 0;
        for (const Stream& st : streams)
        {
            // The longest stream sets the number of rounds; shorter ones are passed over once
            // their records run out.
            rounds = std::max(rounds, st.records.size());
        }
        for (size_t r = 0; r < rounds; r++)
        {
            for (Stream& st : streams)
            {
                if (r >= st.records.size())
                {
                    continue;
                }
                const Record& rec = st.records[r];
                std::vector<uint8_t> p(12);
                // RTP version 2 with no padding, extension or contributing sources, so the fixed
                // header of 12 bytes is complete.
                p[0] = 0x80;
                // The mask keeps the payload type to seven bits and leaves the marker bit clear.
                p[1] = static_cast<uint8_t>(st.pt & 0x7F);
                p[2] = static_cast<uint8_t>(st.seq >> 8);
                p[3] = static_cast<uint8_t>(st.seq & 0xFF);
                putBe32(&p[4], st.ts);
                putBe32(&p[8], st.ssrc);
                p.insert(p.end(), rec.payload.begin(), rec.payload.end());
                to.sin_port = htons(static_cast<uint16_t>(st.port));
                sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                st.seq++;
                // Advanced after sending, because a packet carries the time of its own first
                // sample: with steps of 960 the packets go out with 0, 960, 1920.
                st.ts += timestampStep(st.multiplier, rec.samples, rate, channels);
            }
            // A little pacing so that no receive buffer overflows.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        for (const Stream& st : streams)
        {
            // The receiver reads its control socket before its media socket, so the BYE waits until
            // every packet has been taken from the media socket (the bound only catches a hang).
            for (int i = 0; i < 2000 && receiveQueueOf(st.port) > 0; i++)
            {
                // 2000 turns of 10 ms limit the wait to about 20 seconds per stream.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // An RTCP compound of an empty receiver report and a BYE ends the stream.
            uint8_t bye[16] = {0x80, 201, 0, 1, 0, 0, 0, 0, 0x81, 203, 0, 1};
            // The SSRC goes in twice, as the sender of the report and as the source that leaves. A
            // length field of 1 means two 32-bit words, so the two packets fill 8 + 8 = 16 bytes.
            putBe32(&bye[4], st.ssrc);
            putBe32(&bye[12], st.ssrc);
            // RTCP goes to the port after the media port, so media on 5004 has its BYE sent to
            // 5005.
            to.sin_port = htons(static_cast<uint16_t>(st.port + 1));
            sendto(fd, bye, sizeof(bye), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
        close(fd);
        return 0;
    }

    int split(const Args& a)
    {
        size_t i = 0;
        for (const Record& r : readRecords(a.positional.at(0)))
        {
            char name[32];
            // The name brings its own slash, and the zero padding keeps files in record order when
            // sorted by name, up to 9999. Sample counts are not kept.
            std::snprintf(name, sizeof(name), "/%04zu.bin", i++);
            writeFile(a.positional.at(1) + name, r.payload);
        }
        return 0;
    }
}

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        fail("usage: see the head of CodecTool.cpp");
    }
    StderrLogger logger;
    g_logger = &logger;
    // Done before any command runs, so the G.711 set-up is in place before a codec is created.
    g711_tableinit();
    std::string cmd = argv[1];
    Args a = parse(argc, argv);
    int rc = 2;
    if (cmd == "encode")
        rc = encode(a);
    else if (cmd == "decode")
        rc = decode(a);
    else if (cmd == "all")
        rc = all(a);
    else if (cmd == "rtp")
        rc = rtp(a);
    else if (cmd == "split")
        rc = split(a);
    else
        fail("unknown command " + cmd);
    // The logger is local to main, so the global pointer is cleared before it goes out of scope.
    g_logger = nullptr;
    return rc;
}
