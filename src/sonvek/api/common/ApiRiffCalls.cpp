/*
 * Reads a recording and reports on it on the calling thread, without the engine or its queue.
 * verifyRiff gives only a pass or fail; getRiffDescriptor reads the file for its contents, runs
 * the same check for the verified flag, and serializes both into the thread's result string. Every
 * exception is caught at these two entry points.
 */
#include "ApiResultString.h"
#include "ApiRiffCalls.h"
#include "ConfigurationObjects.h"
#include "Crypto.h"
#include "Log.h"
#include "OpenSslHolders.h"
#include "MyVerifier.h"
#include "RiffUtils.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"

#include <cstdint>
#include <memory>
#include <string>

namespace
{
    // Asks for no output but the verdict: all the result pointers are null and only the verifier
    // is supplied. An unreadable file and a failed check give the same failure code.
    int internal_verifyRiff(const char* fn)
    {
        std::unique_ptr<MyVerifier> verifier(new MyVerifier());
        bool ok = RiffUtils::readPcm16BitWaveFile(fn, nullptr, nullptr, nullptr, nullptr, nullptr, verifier.get(),
                                                  false, nullptr, nullptr);
        return ok ? SONVEK_RESULT_OK : SONVEK_RESULT_GENERAL_FAILURE;
    }
}

namespace SonvekApi
{
    int verifyRiff(const char* str1)
    {
        try
        {
            // A null name becomes an empty one, since building a std::string from null is
            // undefined.
            std::string fn = (str1 != nullptr) ? str1 : "";
            LOG_D(TAG, "sonvekVerifyRiff(%s)", fn.c_str());
            return internal_verifyRiff(fn.c_str());
        }
        catch (...)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
    }

    const char* getRiffDescriptor(const char* fn)
    {
        try
        {
            LOG_D(TAG, "sonvekGetRiffDescriptor()");
            _thread_local_stringReturnValue.clear();
            const std::string name = (fn != nullptr) ? fn : "";

            int channels = 0;
            size_t sampleCount = 0;
            char* jsonPayload = nullptr;
            char* certPem = nullptr;
            char* sigHex = nullptr;
            bool read = RiffUtils::readPcm16BitWaveFile(name.c_str(), &channels, nullptr, nullptr, &sampleCount,
                                                        &jsonPayload, nullptr, true, &certPem, &sigHex);
            // Ownership is taken straight after the read, whether it succeeded or not, so the
            // buffers are released on each way out, including an exception further down.
            std::unique_ptr<char[]> ownedJson(jsonPayload);
            std::unique_ptr<char[]> ownedCert(certPem);
            std::unique_ptr<char[]> ownedSig(sigHex);

            ConfigurationObjects::RiffDescriptor rd;
            rd.file = name;
            // The read above was given no verifier, so the signature needs a second pass over the
            // file; a failed read skips it.
            rd.verified = read && internal_verifyRiff(name.c_str()) == SONVEK_RESULT_OK;
            if (read)
            {
                rd.channels = channels;
                // The descriptor's count is 32-bit: 3000000000 samples are reported as 2147483647
                // instead of wrapping to a negative number.
                rd.sampleCount = (sampleCount > static_cast<size_t>(INT32_MAX)) ? INT32_MAX
                                                                                  : static_cast<int32_t>(sampleCount);
            }
            // What a failed read handed over before it stopped describes nothing.
            if (read && jsonPayload != nullptr)
            {
                rd.meta = jsonPayload;
            }
            if (read && certPem != nullptr && certPem[0] != 0)
            {
                rd.certPem = certPem;
                // The certificate comes out of the file: literal PEM only.
                OpenSsl::X509Cert cert(Crypto::certificateFromPem(certPem, Crypto::poReceived));
                // A certificate that does not parse keeps its PEM text in the document but gets no
                // description. When describing fails, the clear drops any entries already added.
                if (cert != nullptr && !Crypto::getCertificateDescriptor(cert.get(), rd.certDescriptor))
                {
                    rd.certDescriptor.clear();
                }
            }
            if (read && sigHex != nullptr)
            {
                rd.signature = sigHex;
            }

            _thread_local_stringReturnValue = rd.serialize();
            return _thread_local_stringReturnValue.c_str();
        }
        catch (...)
        {
            // Drops any partial result, so a failure yields an empty string, not null.
            _thread_local_stringReturnValue.clear();
            return _thread_local_stringReturnValue.c_str();
        }
    }
}
