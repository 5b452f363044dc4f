/*
 * Checks sonvekGetRiffDescriptor and sonvekVerifyRiff on WAVE files from three separate writers:
 * sox, RiffUtils and a Python script. Each test makes its files in the suite's folder, then
 * compares the descriptor's JSON, the result code and the captured log lines with what that file
 * should give. A signed file is checked intact first and again after one of its bytes is flipped
 * on disk, so the order within a case matters.
 */
#include "ApiCryptoTestSupport.h"
#include "EventSigner.h"
#include "CapturingLogger.h"
#include "RiffUtils.h"
#include "SonvekApiLifecycle.h"
#include "SonvekInterface.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace ApiCryptoTest;
using json = nlohmann::json;

namespace
{
    const std::string MAKE_SIGNED_WAVE = std::string(SV_API_C_FIXTURES) + "/make_signed_wave.py";

    // Parsing with exceptions off turns bad text into a discarded value, so the expectation fails
    // and shows the raw text instead of a parse exception ending the test.
    json describe(const std::string& fn)
    {
        const char* text = sonvekGetRiffDescriptor(fn.c_str());
        json d = json::parse(text, nullptr, false);
        EXPECT_TRUE(d.is_object()) << text;
        return d;
    }

    // openssl's SHA-1 fingerprint in the descriptor's notation.
    std::string opensslFingerprint(const std::string& certFile)
    {
        std::string out = commandOutput("openssl x509 -noout -fingerprint -sha1 -in '" + certFile + "'");
        size_t eq = out.find('=');
        // Keeps what lies between '=' and the line end: in X=AB:CD they stand at 1 and 7, so 5
        // characters from 2 give AB:CD.
        return (eq == std::string::npos) ? "" : out.substr(eq + 1, out.find('\n') - eq - 1);
    }

    // An ASSERT here ends only this helper, not the test that calls it.
    void flipByteAt(const std::string& fn, size_t offset)
    {
        std::vector<uint8_t> b = readBytes(fn);
        ASSERT_LT(offset, b.size());
        b[offset] ^= 0x01;
        ASSERT_TRUE(writeBytes(fn, b.data(), b.size()));
    }

    size_t offsetOfChunkBody(const std::string& fn, const char* fourcc)
    {
        std::vector<uint8_t> b = readBytes(fn);
        std::string s(b.begin(), b.end());
        // The search starts at 12 to pass the RIFF id, the size and the WAVE id; adding 8 then
        // passes the chunk's own id and 4-byte size. An id at 36 gives 44, and one that is not
        // found gives 0.
        size_t at = s.find(fourcc, 12);
        return (at == std::string::npos) ? 0 : at + 8;
    }

    class ApiRiffTest : public KeyFolderSuite<ApiRiffTest>
    {
    protected:
        // Written by the recording store's own writer, signed by the EC key.
        std::string recordedFile(const std::string& name, int channels, size_t frames)
        {
            std::vector<int16_t> samples(frames * static_cast<size_t>(channels));
            // The 600 samples of a 300-frame stereo file run from 0 to 7787 in steps of 13, all
            // different and within 16 bits.
            for (size_t i = 0; i < samples.size(); i++)
                samples[i] = static_cast<int16_t>(i * 13);
            EventSigner signer;
            EXPECT_TRUE(signer.init(_ec.certPem.c_str(), _ec.keyPem.c_str()));
            const std::string fn = _dir + "/" + name;
            EXPECT_TRUE(RiffUtils::writePcm16BitWaveFile(fn.c_str(), channels, 16000, samples.data(), samples.size(),
                                                         "{\"id\":\"recorded\"}", &signer));
            return fn;
        }

        // Written by Python's standard library and signed by the openssl command.
        std::string pythonFile(const std::string& name, const KeyPair* k, int channels, size_t frames,
                               const std::string& certText = "")
        {
            const std::string fn = _dir + "/" + name;
            int status = -1;
            // CERT_TEXT is set for this command only when certText is given, and a null key pair
            // becomes the arguments "- -". Paths and text stand in single quotes, so none may
            // contain one.
            commandOutputStatus((certText.empty() ? "" : "CERT_TEXT='" + certText + "' ") + "python3 '" +
                                    MAKE_SIGNED_WAVE + "' '" + fn + "' " +
                                    (k ? "'" + k->certFile + "' '" + k->keyFile + "'" : "- -") + " " +
                                    std::to_string(channels) + " " + std::to_string(frames),
                                &status);
            EXPECT_EQ(0, status);
            return fn;
        }
    };
}

TEST_F(ApiRiffTest, SoxWaveIsDescribedButRefusedForWantOfACertificate)
{
    const std::string fn = _dir + "/sox.wav";
    int status = -1;
    commandOutputStatus("sox -n -r 16000 -c 2 -b 16 '" + fn + "' synth 0.25 sine 440", &status);
    ASSERT_EQ(0, status);
    // soxi -s counts samples per channel while sampleCount covers both, hence the doubling below:
    // 0.25 s at 16000 Hz is 4000 frames and 8000 samples.
    const long frames = std::stol(commandOutput("soxi -s '" + fn + "'"));
    ASSERT_GT(frames, 0);

    CapturingLogger log;
    json d = describe(fn);
    EXPECT_EQ(fn, d["file"]);
    EXPECT_EQ(2, d["channels"]);
    EXPECT_EQ(frames * 2, d["sampleCount"].get<long>());
    EXPECT_FALSE(d["verified"].get<bool>());
    EXPECT_EQ("", d["certPem"]);
    EXPECT_EQ("", d["signature"]);
    EXPECT_TRUE(json::parse(d["meta"].get<std::string>(), nullptr, false).is_object()) << "an event text is made";

    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekVerifyRiff(fn.c_str()));
    EXPECT_EQ(1u, log.count("sonvekVerifyRiff(" + fn + ")"));
    EXPECT_LE(1u, log.count("'" + fn + "' has no certificate"));
}

TEST_F(ApiRiffTest, SignedRecordingsVerifyAndOneChangedByteBreaksThem)
{
    struct Case { const char* what; std::string fn; const KeyPair* signer; size_t samples; };
    // The files are written while this table is filled, so both exist before the loop starts. The
    // last column is frames times channels: 300 * 2 and 480 * 2.
    const Case cases[] = {
        {"recording store's writer, EC key", recordedFile("recorded.wav", 2, 300), &_ec, 600},
        {"Python's writer, RSA key", pythonFile("python.wav", &_rsa, 2, 480), &_rsa, 960},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SONVEK_RESULT_OK, sonvekVerifyRiff(c.fn.c_str()));
        json d = describe(c.fn);
        EXPECT_TRUE(d["verified"].get<bool>());
        EXPECT_EQ(2, d["channels"]);
        EXPECT_EQ(c.samples, d["sampleCount"].get<size_t>());
        EXPECT_EQ(c.signer->certPem, d["certPem"]);
        EXPECT_EQ(opensslFingerprint(c.signer->certFile), d["certDescriptor"]["fingerprint"]);
        EXPECT_FALSE(d["signature"].get<std::string>().empty());
        EXPECT_TRUE(json::parse(d["meta"].get<std::string>(), nullptr, false).is_object());

        // Made after the intact file was checked, so the count below covers the changed file only.
        CapturingLogger log;
        // With 16-bit samples byte 17 is the high byte of sample 8, so its value moves by 256
        // while the chunk headers stay as they were and the sample count holds.
        flipByteAt(c.fn, offsetOfChunkBody(c.fn, "data") + 17);
        EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekVerifyRiff(c.fn.c_str()));
        EXPECT_EQ(1u, log.count("failed signature verification!"));
        json changed = describe(c.fn);
        EXPECT_FALSE(changed["verified"].get<bool>());
        EXPECT_EQ(c.samples, changed["sampleCount"].get<size_t>()) << "a changed file still reads";
    }
}

TEST_F(ApiRiffTest, FilesThatCannotBeVerifiedAreRefusedWithTheReason)
{
    struct Case { const char* what; std::string fn; const char* line; };
    const Case cases[] = {
        {"missing file", _dir + "/none.wav", "cannot open"},
        {"written without signing", pythonFile("unsigned.wav", nullptr, 1, 50), "has no certificate"},
        // A certificate inside the file is taken as PEM text only, never as the name of a file,
        // even of the file that holds the signer's certificate.
        {"certificate chunk naming a file", pythonFile("reference.wav", &_ec, 1, 50, "@file://" + _ec.certFile),
         "has an invalid certificate"},
        {"certificate chunk naming a path", pythonFile("path.wav", &_ec, 1, 50, "@" + _ec.certFile),
         "has an invalid certificate"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CapturingLogger log;
        EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, sonvekVerifyRiff(c.fn.c_str()));
        EXPECT_LE(1u, log.count(c.line));
        EXPECT_FALSE(describe(c.fn)["verified"].get<bool>());
    }

    json missing = describe(_dir + "/none.wav");
    // Both sides are built from the same seven keys, so other keys of the descriptor do not matter
    // here and a failure prints both objects.
    EXPECT_EQ(json({{"file", _dir + "/none.wav"}, {"verified", false}, {"channels", 0}, {"sampleCount", 0},
                    {"meta", ""}, {"certPem", ""}, {"signature", ""}}),
              json({{"file", missing["file"]}, {"verified", missing["verified"]}, {"channels", missing["channels"]},
                    {"sampleCount", missing["sampleCount"]}, {"meta", missing["meta"]},
                    {"certPem", missing["certPem"]}, {"signature", missing["signature"]}}));
    EXPECT_EQ("", missing["certDescriptor"]["fingerprint"]);
    // Copied into a string before the next call, so the comparison does not depend on the first
    // pointer staying valid.
    const std::string ofNull = sonvekGetRiffDescriptor(nullptr);
    EXPECT_EQ(ofNull, sonvekGetRiffDescriptor("")) << "null is the empty name";
}
