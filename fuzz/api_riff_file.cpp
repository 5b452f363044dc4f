// WAVE files a host names to the API layer's RIFF calls (both bindings'): the input is written to a file that is then
// described (a read for the description, a second one that verifies) and verified on its own. The
// files are those of the WAVE target plus the recording store's "json", "cert" and "sig " chunks,
// checked by the API's verifier against the certificate the file carries.
//
// Properties checked: the description is always a JSON document naming the file; it says verified
// exactly when the verification call answers 0; a verified file has its format, certificate and
// signature in the description.

#include "ApiFuzzSupport.h"
#include "FuzzSupport.h"
#include "ApiRiffCalls.h"
#include "SonvekInterface.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

namespace
{
    const ApiFuzzSupport::ScratchFile& input()
    {
        static const ApiFuzzSupport::ScratchFile file("api_riff", ".wav");
        return file;
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ApiFuzzSupport::initializeCryptoOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ApiFuzzSupport::initializeCryptoOnce();
    if (!input().write(data, size))
        abort();
    const std::string& fn = input().name();

    const std::string text = SonvekApi::getRiffDescriptor(fn.c_str());
    nlohmann::json d = nlohmann::json::parse(text, nullptr, false);
    if (d.is_discarded() || !d.is_object() || d.value("file", std::string()) != fn)
        FuzzSupport::fail("the description is a document naming the file", text, fn);

    const bool verified = d.value("verified", false);
    const int rc = SonvekApi::verifyRiff(fn.c_str());
    if ((rc == SONVEK_RESULT_OK) != verified)
        FuzzSupport::fail("described as verified exactly when verification answers 0", text, std::to_string(rc));
    if (verified && (d.value("channels", 0) < 1 || d.value("certPem", std::string()).empty() ||
                     d.value("signature", std::string()).empty()))
        FuzzSupport::fail("a verified file shows its format, certificate and signature", text, "");
    return 0;
}
