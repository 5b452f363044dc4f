#pragma once

// Set-up shared by the entry points that drive the C API's cryptography calls.

#include "Crypto.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace ApiFuzzSupport
{
    // Once per process, whether libFuzzer or the replay driver calls LLVMFuzzerInitialize first or
    // the entry point is reached without it.
    inline void initializeCryptoOnce()
    {
        static const bool ready = (Crypto::initialize(nullptr, nullptr), true);
        (void)ready;
    }

    // A file of this process's own for the inputs of calls that take a file name, removed at exit.
    class ScratchFile
    {
    public:
        ScratchFile(const std::string& stem, const std::string& suffix)
            : _name("/tmp/sv_fuzz_" + stem + "_" + std::to_string(getpid()) + suffix)
        {
        }
        ~ScratchFile() { unlink(_name.c_str()); }

        const std::string& name() const { return _name; }

        bool write(const uint8_t* data, size_t size) const
        {
            FILE* fp = fopen(_name.c_str(), "wb");
            if (fp == nullptr)
                return false;
            bool ok = size == 0 || fwrite(data, 1, size, fp) == size;
            return (fclose(fp) == 0) && ok;
        }

    private:
        std::string _name;
    };
}
