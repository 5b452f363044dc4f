#pragma once

// Signed recordings as both bindings read them, on the caller's thread. Nothing is thrown.
namespace SonvekApi
{
    // SONVEK_RESULT_OK when the file reads and its signature matches the certificate it carries.
    int verifyRiff(const char* fn);
    // The recording's descriptor document, also for a file that does not read.
    const char* getRiffDescriptor(const char* fn);
}
