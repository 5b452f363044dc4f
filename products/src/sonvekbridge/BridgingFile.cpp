/*
 * Reads a configuration file into a string, or logs why it cannot and returns false. The checks go
 * from cheap to costly: open with the lock, kind and size from fstat, then a single read. The
 * output is cleared at the start and filled only after the read has passed, so it is empty after
 * any failure.
 */
#include "BridgingFile.h"

#include "Log.h"
#include "UtilsFiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace
{
    const char* const TAG = "BridgeServer";

    void logUnreadable(const char* fn, int err, const char* reason)
    {
        LOG_E(TAG, "could not read bridging configuration from '%s' err=%d (%s); the bridges and groups stay as they are",
              fn, err, reason);
    }

    // Closes the file, its lock with it, on every path.
    struct LockedFile
    {
        explicit LockedFile(FILE* f) : fp(f) {}
        ~LockedFile()
        {
            if (fp != nullptr)
                Utils::fileClose(fp);
        }
        // A copy would close the same FILE twice.
        LockedFile(const LockedFile&) = delete;
        LockedFile& operator=(const LockedFile&) = delete;
        FILE* fp;
    };
}

namespace BridgingFile
{
    bool read(const char* fn, int64_t maxBytes, std::string& text)
    {
        text.clear();
        // Reset so that an open that fails without setting errno is not reported with an older
        // error.
        errno = 0;
        LockedFile f(Utils::fileOpen(fn, "rb", Utils::flmExclusive));
        if (f.fp == nullptr)
        {
            // Saved before logging, since later calls may change errno.
            const int err = errno;
            logUnreadable(fn, err, err != 0 ? strerror(err) : "cannot be opened");
            return false;
        }
        struct stat st;
        // Asked of the open handle, not the path, so the answer is about the very file that is
        // read below.
        if (fstat(fileno(f.fp), &st) != 0)
        {
            const int err = errno;
            logUnreadable(fn, err, strerror(err));
            return false;
        }
        // The size is a usable bound only for a regular file.
        if (!S_ISREG(st.st_mode))
        {
            logUnreadable(fn, S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                          S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
            return false;
        }
        // Refused by its size alone: nothing of a file past the bound is read.
        const int64_t size = static_cast<int64_t>(st.st_size);
        if (size > maxBytes)
        {
            LOG_E(TAG, "bridging configuration '%s' is %" PRId64 " bytes, more than bridgingConfigurationFileMaxBytes "
                  "(%" PRId64 "); the bridges and groups stay as they are", fn, size, maxBytes);
            return false;
        }
        if (size == 0)
        {
            logUnreadable(fn, 0, "the file is empty");
            return false;
        }
        // One byte more than the size shows a file that grew past its size since fstat.
        std::string buf(static_cast<size_t>(size) + 1, '\0');
        const size_t got = fread(&buf[0], 1, buf.size(), f.fp);
        if (ferror(f.fp) != 0)
        {
            const int err = errno;
            logUnreadable(fn, err, strerror(err));
            return false;
        }
        // Reached only when the size equalled the bound and the file has since grown: with
        // maxBytes 100 and size 100 the buffer has 101 bytes, and filling them all means refusal.
        if (static_cast<int64_t>(got) > maxBytes)
        {
            LOG_E(TAG, "bridging configuration '%s' is more than bridgingConfigurationFileMaxBytes (%" PRId64 "); the "
                  "bridges and groups stay as they are", fn, maxBytes);
            return false;
        }
        buf.resize(got);
        // Assigning from c_str() stops at the first zero byte.
        text.assign(buf.c_str());
        if (text.empty())
        {
            logUnreadable(fn, 0, "the file starts with a zero byte");
            return false;
        }
        return true;
    }
}
