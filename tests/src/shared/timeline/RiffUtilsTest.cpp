/*
 * Writes wave files with RiffUtils and reads them back, with and without signatures, comparing the
 * results with outside tools where possible. A Python script lists the chunks, openssl checks the
 * signature and soxi reads the format. Other tests damage a signed file byte by byte, or assemble
 * files from raw chunks, to pin down which error the reader reports. Files live in the fixture's
 * temporary directory, and log lines are captured by a logger created just before the call under
 * test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "EventSigner.h"
#include "EventVerifier.h"
#include "RiffUtils.h"
#include "TimelineTestSupport.h"

using namespace TimelineTest;

namespace
{
    // Values run from -10000 to 9999. The subtraction happens in size_t and wraps for small
    // remainders, and the cast to int16_t brings back the negative number: i = 0 gives -10000.
    std::vector<int16_t> tone(size_t n)
    {
        std::vector<int16_t> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
        return v;
    }

    // Gives a null document when the script fails or prints something that is not JSON, so callers
    // can test for an object. The file name is quoted for the shell, but extra is appended as it
    // is and must already be fit for a command line.
    nlohmann::json walk(const std::string& fn, const std::string& extra = "")
    {
        std::string out;
        int rc = run("python3 " + shellQuote(scriptPath("riff_walk.py")) + " " + shellQuote(fn) + " " + extra, &out);
        nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
        if (rc != 0 || j.is_discarded())
            return nlohmann::json();
        return j;
    }

    // Keeps file order, which the callers compare. The document is const, so a missing key is not
    // created on access: it must come from a walk that succeeded.
    std::vector<std::pair<std::string, uint32_t>> chunkList(const nlohmann::json& w)
    {
        std::vector<std::pair<std::string, uint32_t>> v;
        for (const auto& c : w["chunks"])
            v.emplace_back(c["fourcc"].get<std::string>(), c["size"].get<uint32_t>());
        return v;
    }

    struct Read
    {
        bool ok = false;
        int channels = 0;
        int rate = 0;
        size_t count = 0;
        std::vector<int16_t> samples;
        std::string json;
        // Tells a file without a document from one whose document is empty, since json is an empty
        // string in both cases.
        bool hasJson = false;
        std::string cert;
        std::string sig;
    };

    // Copies the reader's raw outputs into an owning Read. A null verifier reads without checking
    // signatures; construct asks for an event document when the file has none.
    Read readWave(const std::string& fn, IVerifier* verifier, bool construct = false)
    {
        Read r;
        int16_t* samples = nullptr;
        char* json = nullptr;
        char* cert = nullptr;
        char* sig = nullptr;
        r.ok = RiffUtils::readPcm16BitWaveFile(fn.c_str(), &r.channels, &r.rate, &samples, &r.count, &json, verifier,
                                               construct, &cert, &sig);
        // The arrays belong to the caller and are released with delete[]. The guards take them
        // before anything is copied, so they are freed on a failed read too.
        std::unique_ptr<int16_t[]> hs(samples);
        std::unique_ptr<char[]> hj(json), hc(cert), hg(sig);
        if (samples != nullptr)
            r.samples.assign(samples, samples + r.count);
        r.hasJson = (json != nullptr);
        if (json != nullptr)
            r.json = json;
        if (cert != nullptr)
            r.cert = cert;
        if (sig != nullptr)
            r.sig = sig;
        return r;
    }

    // Returns false both when the signer rejects the identity and when the write fails.
    bool writeSigned(const std::string& fn, const Identity& id, const std::vector<int16_t>& s, const char* json,
                     int channels = 1, int rate = 8000)
    {
        EventSigner signer;
        if (!signer.init(id.certPem.c_str(), id.keyPem.c_str()))
            return false;
        return RiffUtils::writePcm16BitWaveFile(fn.c_str(), channels, rate, s.data(), s.size(), json, &signer);
    }

    // XOR with a nonzero mask is certain to change the byte, and the file keeps its length, so
    // offsets found earlier stay valid. The offset must lie inside the file.
    void patchByte(const std::string& fn, size_t offset, uint8_t xorWith)
    {
        std::string bytes = readFile(fn);
        bytes[offset] = static_cast<char>(bytes[offset] ^ xorWith);
        writeFile(fn, bytes);
    }

    // Gives the position of the first matching chunk's header; the body starts 8 bytes later,
    // after the fourcc and the size. 0 means not found, as the RIFF header occupies that place.
    size_t offsetOf(const nlohmann::json& w, const char* fourcc)
    {
        for (const auto& c : w["chunks"])
        {
            if (c["fourcc"] == fourcc)
                return c["offset"].get<size_t>();
        }
        return 0;
    }

    class RiffUtilsTest : public ::testing::Test
    {
    protected:
        // Asks for the EC identity once before the first test, outside any test body.
        static void SetUpTestSuite() { ecIdentity(); }
        TempDir _dir;
    };
}

TEST_F(RiffUtilsTest, SignedFileIsChunkedAsSpecifiedAndVerifiesWithOpenssl)
{
    // 99 characters: the "json" chunk is 100 bytes with its NUL and needs no pad; 100 characters
    // need the NUL and a pad byte, both counted in the size.
    const std::string json99 = "{\"sonvekEvent\":{\"id\":\"" + std::string(99 - 25, 'a') + "\"}}";
    const std::string json100 = "{\"sonvekEvent\":{\"id\":\"" + std::string(100 - 25, 'a') + "\"}}";
    // The fixed text takes 22 characters before the id and 3 after it, so ids of 74 and 75
    // characters give 99 and 100.
    ASSERT_EQ(99u, json99.size());
    ASSERT_EQ(100u, json100.size());

    struct Case
    {
        const Identity& id;
        const std::string& json;
        uint32_t jsonChunkSize;
    } cases[] = {{ecIdentity(), json99, 100}, {rsaIdentity(), json100, 102}};

    const std::vector<int16_t> samples = tone(8000);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id.name);
        const std::string fn = _dir.file(c.id.name + ".wav");
        ASSERT_TRUE(writeSigned(fn, c.id, samples, c.json.c_str()));

        // The script fills these three files with the signed bytes, the certificate and the
        // signature, in a form openssl can take.
        const std::string range = _dir.file("range"), cert = _dir.file("cert.pem"), sig = _dir.file("sig.bin");
        nlohmann::json w = walk(fn, "--range " + range + " --cert " + cert + " --sig " + sig);
        ASSERT_TRUE(w.is_object());
        EXPECT_TRUE(w["errors"].empty()) << w["errors"].dump();
        auto chunks = chunkList(w);
        // The order matters as well as the number: the certificate and signature follow the
        // content. The data size is 8000 samples of 2 bytes.
        ASSERT_EQ(5u, chunks.size());
        EXPECT_EQ(std::make_pair(std::string("json"), c.jsonChunkSize), chunks[0]);
        EXPECT_EQ(std::make_pair(std::string("fmt "), 16u), chunks[1]);
        EXPECT_EQ(std::make_pair(std::string("data"), 16000u), chunks[2]);
        EXPECT_EQ("cert", chunks[3].first);
        EXPECT_EQ("sig ", chunks[4].first);
        EXPECT_EQ(c.json, w["json"]);
        EXPECT_EQ(c.id.certPem, readFile(cert));
        EXPECT_EQ((nlohmann::json{{"format", 1}, {"channels", 1}, {"rate", 8000}, {"byteRate", 16000}, {"align", 2},
                                  {"bits", 16}}),
                  w["fmt"]);

        // The public key is taken from the certificate found in the file, so openssl confirms the
        // signature without help from EventVerifier.
        ASSERT_EQ(0, run("openssl x509 -in " + cert + " -noout -pubkey > " + _dir.file("pub.pem")));
        std::string out;
        EXPECT_EQ(0, run("openssl dgst -sha256 -verify " + _dir.file("pub.pem") + " -signature " + sig + " " + range,
                         &out))
            << out;

        // An ordinary audio tool must still accept the file despite the additional chunks. 8000
        // samples at 8000 Hz last exactly one second.
        ASSERT_EQ(0, run("soxi -r " + fn, &out));
        EXPECT_EQ("8000\n", out);
        ASSERT_EQ(0, run("soxi -c " + fn, &out));
        EXPECT_EQ("1\n", out);
        ASSERT_EQ(0, run("soxi -D " + fn, &out));
        EXPECT_EQ("1.000000\n", out);

        EventVerifier v;
        Read r = readWave(fn, &v);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(samples, r.samples);
        EXPECT_EQ(c.json, r.json);
        EXPECT_EQ(c.id.certPem, r.cert);
        EXPECT_FALSE(r.sig.empty());
    }
}

TEST_F(RiffUtilsTest, AnyChangeToASignedFileIsCaught)
{
    const std::string base = _dir.file("base.wav");
    ASSERT_TRUE(writeSigned(base, ecIdentity(), tone(4000), "{\"sonvekEvent\":{}}"));
    // Offsets come from the intact file and hold for every case, because the original is restored
    // before each patch and a patch moves nothing.
    const nlohmann::json w = walk(base);
    const std::string original = readFile(base);

    struct Case
    {
        const char* name;
        // Adding 8 skips a chunk's header to reach its body, while adding 4 lands on the low byte
        // of its size. Flipping the lowest bit there turns a data size of 8000 into 8001, which
        // upsets the chunk walk itself.
        size_t offset;
        const char* withVerifier;       // the reader's line, or null: it reads
        bool readsWithoutVerifier;
    } cases[] = {
        {"json body", offsetOf(w, "json") + 8 + 3, "failed signature verification!", true},
        {"fmt body", offsetOf(w, "fmt ") + 8 + 12, "failed signature verification!", true},
        {"data body", offsetOf(w, "data") + 8 + 100, "failed signature verification!", true},
        {"data size", offsetOf(w, "data") + 4, "has no certificate", false},
        {"RIFF size", 4, "has no certificate", false},
        {"certificate text", offsetOf(w, "cert") + 8 + 40, nullptr, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        writeFile(base, original);
        patchByte(base, c.offset, 0x01);
        CapturingLogger log;
        EventVerifier v;
        Read r = readWave(base, &v);
        EXPECT_FALSE(r.ok);
        // A null line skips only the log check; the read with a verifier has to fail in every
        // case.
        if (c.withVerifier != nullptr)
        {
            EXPECT_TRUE(log.contains(c.withVerifier));
        }
        // The same damaged file is read again without a verifier. Changed bodies still parse,
        // while changed sizes break the structure and fail either way.
        EXPECT_EQ(c.readsWithoutVerifier, readWave(base, nullptr).ok);
    }

    // A signature text of odd length.
    writeFile(base, original);
    std::string bytes = original;
    size_t sigBody = offsetOf(w, "sig ") + 8;
    // The signature text ends at the first NUL in its chunk. Replacing its last character with
    // another NUL shortens the text by one, while the chunk size and file length stay the same.
    size_t nul = bytes.find('\0', sigBody);
    bytes[nul - 1] = '\0';
    writeFile(base, bytes);
    CapturingLogger log;
    EventVerifier v;
    EXPECT_FALSE(readWave(base, &v).ok);
    EXPECT_TRUE(log.contains("has an invalid signature data length"));
}

TEST_F(RiffUtilsTest, UnsignedFilesReadWithoutAVerifierOnly)
{
    const std::string fn = _dir.file("plain.wav");
    // An odd number of samples for a stereo file: counts are in samples, not frames, and the last
    // unpaired one must survive the round trip.
    const std::vector<int16_t> s = tone(3201);
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(fn.c_str(), 2, 16000, s.data(), s.size(), nullptr, nullptr));
    nlohmann::json w = walk(fn);
    EXPECT_TRUE(w["errors"].empty()) << w.dump();
    EXPECT_EQ(2u, w["chunks"].size());

    Read r = readWave(fn, nullptr);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(2, r.channels);
    EXPECT_EQ(16000, r.rate);
    EXPECT_EQ(s, r.samples);
    EXPECT_FALSE(r.hasJson);

    CapturingLogger log;
    EventVerifier v;
    // The file that was just read successfully is refused once a verifier is given, because it
    // holds no certificate to check.
    EXPECT_FALSE(readWave(fn, &v).ok);
    EXPECT_TRUE(log.contains("'" + fn + "' has no certificate"));

    // A file with no samples is a header and an empty "data" chunk.
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(fn.c_str(), 1, 8000, nullptr, 0, nullptr, nullptr));
    r = readWave(fn, nullptr);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(0u, r.count);
}

TEST_F(RiffUtilsTest, ReaderJoinsDataChunksAndRefusesFormatsItCannotPlay)
{
    // Low byte first, as RIFF stores numbers: 8000 is 0x1F40 and becomes 40 1F. The brace form
    // builds the string from two characters, so zero bytes are kept.
    auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
    auto le32 = [&](uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
    // Byte rate and alignment assume two bytes per sample whatever bits says, so the 8-bit case
    // differs from a good file in that one field.
    auto fmtBody = [&](uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
        return le16(format) + le16(channels) + le32(rate) + le32(rate * channels * 2) + le16(channels * 2) + le16(bits);
    };
    // The RIFF size counts the 4 bytes of "WAVE" plus the chunks.
    auto wave = [&](const std::string& chunks) { return "RIFF" + le32(4 + chunks.size()) + "WAVE" + chunks; };
    // Adds no pad byte, so bodies have to be of even length.
    auto chunk = [&](const char* fourcc, const std::string& body) { return fourcc + le32(body.size()) + body; };

    const std::string fn = _dir.file("crafted.wav");
    writeFile(fn, wave(chunk("fmt ", fmtBody(1, 1, 8000, 16)) + chunk("data", le16(1) + le16(2)) +
                       chunk("LIST", "abcd") + chunk("data", le16(3))));
    // The unknown LIST chunk between the two data chunks is skipped, and their samples come back
    // as one run.
    Read r = readWave(fn, nullptr);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ((std::vector<int16_t>{1, 2, 3}), r.samples);

    struct Case
    {
        const char* name;
        // In the case that runs past the end, the stray header is appended after the RIFF size was
        // computed and announces 100 bytes that are not there.
        std::string file;
        const char* line;
    } cases[] = {
        {"fmt of 18 bytes", wave(chunk("fmt ", fmtBody(1, 1, 8000, 16) + le16(0)) + chunk("data", "")),
         "invalid 'fmt' chunk size"},
        {"no channels", wave(chunk("fmt ", fmtBody(1, 0, 8000, 16)) + chunk("data", le16(1))), "not 16-bit PCM"},
        {"rate 0", wave(chunk("fmt ", fmtBody(1, 1, 0, 16)) + chunk("data", le16(1))), "not 16-bit PCM"},
        {"8 bits", wave(chunk("fmt ", fmtBody(1, 1, 8000, 8)) + chunk("data", le16(1))), "not 16-bit PCM"},
        {"float", wave(chunk("fmt ", fmtBody(3, 1, 8000, 16)) + chunk("data", le16(1))), "not 16-bit PCM"},
        {"no fmt", wave(chunk("data", le16(1))), "has no fmt chunk"},
        {"two json", wave(chunk("json", "{}") + chunk("json", "{}") + chunk("fmt ", fmtBody(1, 1, 8000, 16))),
         "duplicate 'json' chunk"},
        {"chunk past the end", wave(chunk("fmt ", fmtBody(1, 1, 8000, 16))) + "data" + le32(100),
         "has mismatched sizing"},
        {"too short", "RIFF", "invalid file size(1)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        writeFile(fn, c.file);
        CapturingLogger log;
        // Asking for a constructed document must not rescue a file the reader cannot accept.
        EXPECT_FALSE(readWave(fn, nullptr, true).ok);
        EXPECT_TRUE(log.contains(c.line));
    }
}

TEST_F(RiffUtilsTest, ConstructsAnEventDocumentForAFileWithoutOne)
{
    // The directory and file names reach the document as JSON strings, however they are spelled.
    // The path is long enough that the document passes 1023 characters: it is not cut.
    const std::string dir = _dir.path() + "/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                            std::string(200, 'c') + "/grp \"q\" ü";
    // Quoted because the path holds spaces and double quotes. The length comes from nested
    // directories, as a single name is usually limited to 255 bytes.
    ASSERT_EQ(0, run("mkdir -p " + shellQuote(dir)));
    const std::string fn = dir + "/" + std::string(240, 'e') + ".wav";
    const std::vector<int16_t> s = tone(12345);
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(fn.c_str(), 1, 8000, s.data(), s.size(), nullptr, nullptr));
    // Fixes the modification time, with a 250 ms fraction, because the document takes the event's
    // end from it.
    ASSERT_EQ(0, run("touch -d @1700000000.250 " + shellQuote(fn)));

    Read r = readWave(fn, nullptr, true);
    ASSERT_TRUE(r.ok);
    nlohmann::json doc = nlohmann::json::parse(r.json, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.json;
    const nlohmann::json& ev = doc["sonvekEvent"];
    EXPECT_GT(r.json.size(), 1023u);
    EXPECT_EQ(std::string(240, 'e'), ev["id"]);
    EXPECT_EQ("grp \"q\" ü", ev["groupId"]);
    EXPECT_EQ(1, ev["type"]);
    EXPECT_EQ(4, ev["direction"]);
    EXPECT_EQ(false, ev["inProgress"]);
    EXPECT_EQ(1700000000250ull, ev["ended"].get<uint64_t>());
    // 12345 samples at 8000 Hz last 1543.125 ms. The start time subtracts whole milliseconds,
    // 1543, while the audio length keeps one decimal, 1543.1.
    EXPECT_EQ(1700000000250ull - 1543, ev["started"].get<uint64_t>());
    EXPECT_DOUBLE_EQ(1543.1, ev["audio"]["ms"].get<double>());
    EXPECT_EQ(12345, ev["audio"]["samples"]);
    // The path goes in unescaped, with its spaces and quotes as they are.
    EXPECT_EQ("file://" + fn, ev["uri"]);
    // The members in the order the document is built.
    EXPECT_EQ(0u, r.json.find("{\"sonvekEvent\":{\"id\":"));

    EXPECT_FALSE(readWave(fn, nullptr, false).hasJson);
}

TEST_F(RiffUtilsTest, WriterLeavesNoFileBehindWhenItFails)
{
    const std::string fn = _dir.file("failed.wav");
    const std::vector<int16_t> s = tone(100);

    // A signer that was never initialised fails on the first data it is given.
    {
        CapturingLogger log;
        EventSigner signer;
        EXPECT_FALSE(RiffUtils::writePcm16BitWaveFile(fn.c_str(), 1, 8000, s.data(), s.size(), "{}", &signer));
        EXPECT_TRUE(log.contains("no certificate available for '" + fn + "'"));
        EXPECT_FALSE(fileExists(fn));
    }
    {
        CapturingLogger log;
        const std::string inMissingDir = _dir.file("missing/x.wav");
        EXPECT_FALSE(RiffUtils::writePcm16BitWaveFile(inMissingDir.c_str(), 1, 8000, s.data(), s.size(), nullptr,
                                                      nullptr));
        // errno 2 is ENOENT: opening a file does not create its missing directory.
        EXPECT_TRUE(log.contains("cannot open '" + inMissingDir + "' for writing, errno=2"));
    }
}
