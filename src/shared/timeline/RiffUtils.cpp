/*
 * Writes and reads WAVE files chunk by chunk, signing or checking the bytes as they pass. On the
 * way out each signed block is fed to the signer and then written, while a running count collects
 * the size for the RIFF header, which is rewritten at the end. The reader goes over the file
 * twice: first to find the certificate that the verifier must be initialised with, then to feed it
 * the chunks in file order. Both sides must feed the same bytes, so the RIFF header and the "sig "
 * chunk stay out on both.
 */
#include "RiffUtils.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "ISigner.h"
#include "IVerifier.h"
#include "Log.h"
#include "UtilsFiles.h"
#include "UtilsText.h"

namespace RiffUtils
{
    namespace
    {
        constexpr const char* TAG = "RiffUtils";
        // Rounding up to even must still fit in 32 bits: a body of 0xFFFFFFFD bytes becomes
        // 0xFFFFFFFE, while 0xFFFFFFFF would become 0x100000000 and be cut to 0.
        constexpr uint32_t MAX_CHUNK_SIZE = 0xFFFFFFFEu;    // the largest even 32-bit size

        // unique_ptr skips its deleter when it is empty, so a failed fopen never reaches fclose.
        // The result of fclose is lost here, which is why the writer closes the file by hand on
        // success.
        struct FileCloser
        {
            void operator()(FILE* fp) const { fclose(fp); }
        };
        typedef std::unique_ptr<FILE, FileCloser> File;

        // Compares exactly four bytes without a terminator, so shorter names are padded with a
        // space, as in "fmt " and "sig ".
        bool fourccIs(const FOURCC_t& f, const char* name)
        {
            return memcmp(f.c, name, 4) == 0;
        }

        FOURCC_t makeFourcc(const char* name)
        {
            FOURCC_t f;
            memcpy(f.c, name, 4);
            return f;
        }

        void feed(ISigner* signer, const void* data, size_t size)
        {
            if (signer != nullptr && size > 0)
            {
                signer->addData(static_cast<const uint8_t*>(data), size);
            }
        }

        void feed(IVerifier* verifier, const void* data, size_t size)
        {
            if (verifier != nullptr && size > 0)
            {
                verifier->addData(static_cast<const uint8_t*>(data), size);
            }
        }

        bool writeBytes(FILE* fp, const void* data, size_t size)
        {
            return size == 0 || fwrite(data, 1, size, fp) == size;
        }

        // Writes header, body and pad, and adds all three to count, which in the end becomes the
        // RIFF size. The JSON text "{}" with its NUL is 3 bytes: the header says 4, one pad byte
        // follows, and count grows by 12. A null body needs a size of 0, or the header would
        // announce bytes that don't follow.
        bool writeChunk(FILE* fp, const char* fourcc, const void* body, size_t size, uint64_t* count, ISigner* signer)
        {
            if (size > MAX_CHUNK_SIZE)
            {
                return false;
            }
            RIFFChunk_t hdr;
            hdr.fourcc = makeFourcc(fourcc);
            hdr.size = static_cast<uint32_t>((size + 1) & ~static_cast<size_t>(1));
            // The signer gets the bytes exactly as they go to disk, header and pad included,
            // because the reader feeds the verifier from the file.
            feed(signer, &hdr, sizeof(hdr));
            if (!writeBytes(fp, &hdr, sizeof(hdr)))
            {
                return false;
            }
            *count += sizeof(hdr);

            if (body != nullptr && size != 0)
            {
                feed(signer, body, size);
                if (!writeBytes(fp, body, size))
                {
                    return false;
                }
                *count += size;
                if ((size & 1) != 0)
                {
                    const uint8_t pad = 0;
                    feed(signer, &pad, 1);
                    if (!writeBytes(fp, &pad, 1))
                    {
                        return false;
                    }
                    *count += 1;
                }
            }
            return true;
        }

        // Called twice: with 0 to reserve the first 8 bytes, then with the real size once it is
        // known. Seeking to the start makes both calls land on the same bytes, and after the first
        // one the position is 8, where "WAVE" goes. The header isn't fed to the signer, as its
        // size also counts the signature.
        bool writeRiffHeader(FILE* fp, uint64_t size)
        {
            if (size > 0xFFFFFFFFull || fseek(fp, 0, SEEK_SET) != 0)
            {
                return false;
            }
            RIFFChunk_t hdr;
            hdr.fourcc = makeFourcc("RIFF");
            hdr.size = static_cast<uint32_t>(size);
            return writeBytes(fp, &hdr, sizeof(hdr));
        }

        // Only a regular file is removed: a name that was a device or the like stays as it was.
        void removeFailedFile(const char* fn)
        {
            struct stat st;
            if (lstat(fn, &st) == 0 && S_ISREG(st.st_mode))
            {
                unlink(fn);
            }
        }

        bool readBytes(FILE* fp, void* data, size_t size)
        {
            return size == 0 || fread(data, 1, size, fp) == size;
        }

        // Reads a body the caller keeps whole (json, sig, cert, fmt): size is bounded by the file.
        bool readBody(FILE* fp, uint32_t size, std::vector<uint8_t>& body)
        {
            body.resize(size);
            return readBytes(fp, body.data(), size);
        }

        // Feeds a body to the verifier in pieces, so a large chunk needs no buffer of its size.
        bool readAndFeed(FILE* fp, uint32_t size, IVerifier* verifier)
        {
            uint8_t piece[65536];
            uint64_t left = size;
            while (left > 0)
            {
                size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof(piece)));
                if (!readBytes(fp, piece, n))
                {
                    return false;
                }
                feed(verifier, piece, n);
                left -= n;
            }
            return true;
        }

        // The extra byte holds the terminator, so an empty input still gives a valid string. The
        // copy is skipped at size 0, where data may be null. The caller frees the result with
        // delete[].
        char* newText(const uint8_t* data, size_t size)
        {
            char* t = new char[size + 1];
            if (size > 0)
            {
                memcpy(t, data, size);
            }
            t[size] = 0;
            return t;
        }

        // The text of a body up to its first NUL (the body itself when it holds none).
        std::string textOfBody(const std::vector<uint8_t>& body)
        {
            if (body.empty())
            {
                return std::string();
            }
            // Cuts off the terminator and the pad byte that the writer stores: "AB" is kept as
            // 'A', 'B', 0, 0 and comes back with length 2.
            const uint8_t* nul = static_cast<const uint8_t*>(memchr(body.data(), 0, body.size()));
            size_t len = (nul != nullptr) ? static_cast<size_t>(nul - body.data()) : body.size();
            return std::string(reinterpret_cast<const char*>(body.data()), len);
        }

        // First pass: the body of the "cert" chunk, when the file is a RIFF/WAVE file that holds
        // one whole. Anything else only means that there is no certificate.
        bool findRiffChunk(FILE* fp, uint64_t fileLength, const char* fourcc, std::vector<uint8_t>& body)
        {
            RIFFChunk_t hdr;
            FOURCC_t wave;
            // The length test comes first, so that fileLength - 8 can't wrap below zero.
            if (fileLength < 12 || !readBytes(fp, &hdr, sizeof(hdr)) || !fourccIs(hdr.fourcc, "RIFF") ||
                hdr.size != fileLength - 8 || !readBytes(fp, &wave, sizeof(wave)) || !fourccIs(wave, "WAVE"))
            {
                return false;
            }

            // hdr is reused for each chunk, so the outer size is kept as the bound. It caps what
            // readBody allocates at the size of the file.
            const uint32_t riffSize = hdr.size;
            while (readBytes(fp, &hdr, sizeof(hdr)))
            {
                if (hdr.size > riffSize)
                {
                    return false;
                }
                if (fourccIs(hdr.fourcc, fourcc))
                {
                    // A chunk that the file ends inside is no certificate.
                    return readBody(fp, hdr.size, body);
                }
                // Sizes include the pad byte, so stepping by exactly that many bytes reaches the
                // next header. A step beyond the end of the file makes the next read fail, which
                // ends the loop.
                if (fseek(fp, static_cast<long>(hdr.size), SEEK_CUR) != 0)
                {
                    return false;
                }
            }
            return false;
        }

        // Takes the file's modification time as the end of the recording and goes back by its
        // duration to get the start. channels and sampleRate must not be 0; the reader has checked
        // both. Returns null when fn no longer names a regular file.
        char* constructEventJson(const char* fn, int channels, int sampleRate, size_t sampleCount)
        {
            struct stat st;
            if (stat(fn, &st) != 0 || !S_ISREG(st.st_mode))
            {
                return nullptr;
            }

            uint64_t endedMs = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 +
                               static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
            // sampleCount covers all channels: 32000 samples in 2 channels at 16000 Hz give 32000
            // / 2 / 16 = 1000 ms.
            double ms = static_cast<double>(sampleCount) / channels / (static_cast<double>(sampleRate) / 1000.0);
            uint64_t wholeMs = static_cast<uint64_t>(ms);

            nlohmann::ordered_json doc = nlohmann::ordered_json::object();
            doc["id"] = Utils::getFileBaseName(fn);
            doc["groupId"] = Utils::getFileParentDirName(fn);
            doc["type"] = 1;
            doc["direction"] = 4;
            doc["started"] = (endedMs > wholeMs) ? endedMs - wholeMs : 0;
            doc["ended"] = endedMs;
            doc["inProgress"] = false;
            doc["audio"] = nlohmann::ordered_json::object();
            // One decimal is kept here, whereas the start time uses whole milliseconds: 1001 mono
            // samples at 16000 Hz are 62.5625 ms, stored as 62.6, and move the start back by 62.
            doc["audio"]["ms"] = std::round(ms * 10.0) / 10.0;
            doc["audio"]["samples"] = sampleCount;
            doc["uri"] = std::string("file://") + fn;

            nlohmann::ordered_json wrapped = nlohmann::ordered_json::object();
            wrapped["sonvekEvent"] = std::move(doc);
            // File names need not be valid UTF-8; the default error handler would throw on such
            // bytes, while replace puts a substitute character in.
            std::string text = wrapped.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            return newText(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        }
    }

    // Writes json, fmt, data, cert and sig in that order, since the signature can only be made
    // after everything it covers has been fed. Once the file is open, each failed step sets a
    // message and breaks out to one place that logs, closes and removes the file.
    bool writePcm16BitWaveFile(const char* fn, int channels, int sampleRate, const int16_t* samples,
                               size_t sampleCount, const char* jsonPayload, ISigner* signer)
    {
        LOG_D(TAG, "writing riff of %zu samples", sampleCount);

        if (fn == nullptr)
        {
            return false;
        }

        File fp(fopen(fn, "wb"));
        if (!fp)
        {
            LOG_E(TAG, "cannot open '%s' for writing, errno=%d", fn, errno);
            removeFailedFile(fn);
            return false;
        }

        // Used later as a format string with fn as its one argument, so each message needs exactly
        // one %s.
        const char* failure = nullptr;
        uint64_t count = 0;
        do
        {
            if (!writeRiffHeader(fp.get(), 0))
            {
                failure = "failed to write riff header for '%s'";
                break;
            }

            static const char WAVE[4] = {'W', 'A', 'V', 'E'};
            feed(signer, WAVE, sizeof(WAVE));
            if (!writeBytes(fp.get(), WAVE, sizeof(WAVE)))
            {
                failure = "failed to write riff wave format for '%s'";
                break;
            }
            // The RIFF size leaves out its own 8-byte header but counts "WAVE". With 100 mono
            // samples and nothing optional it ends at 4 + 24 + 208 = 236, in a file of 244 bytes;
            // the reader insists on this difference of 8.
            count = 4;

            if (jsonPayload != nullptr &&
                !writeChunk(fp.get(), "json", jsonPayload, strlen(jsonPayload) + 1, &count, signer))
            {
                failure = "failed to write riff json chunk for '%s'";
                break;
            }

            // The struct goes to disk as it lies in memory, which matches the little-endian format
            // only on a little-endian host. Stereo at 16000 Hz gives a byteRate of 64000 and an
            // alignment of 4.
            WaveFmt_t fmt;
            fmt.format = 1;
            fmt.channels = static_cast<uint16_t>(channels);
            fmt.sampleRate = static_cast<uint32_t>(sampleRate);
            fmt.byteRate = static_cast<uint32_t>(channels) * static_cast<uint32_t>(sampleRate) * 2;
            fmt.alignment = static_cast<uint16_t>(channels * 2);
            fmt.bitsPerSample = 16;
            if (!writeChunk(fp.get(), "fmt ", &fmt, sizeof(fmt), &count, signer))
            {
                failure = "failed to write riff fmt chunk for '%s'";
                break;
            }

            // Testing against half the limit comes before the doubling, so sampleCount * 2 can't
            // overflow a 32-bit size_t. Null samples within that limit give an empty data chunk.
            if (sampleCount > MAX_CHUNK_SIZE / 2 ||
                !writeChunk(fp.get(), "data", samples, (samples != nullptr) ? sampleCount * 2 : 0, &count, signer))
            {
                failure = "failed to write riff data chunk for '%s'";
                break;
            }

            if (signer != nullptr)
            {
                const char* cert = signer->getCertificatePem();
                if (cert == nullptr)
                {
                    failure = "no certificate available for '%s'";
                    break;
                }
                if (cert[0] == 0)
                {
                    failure = "no certificate data for '%s'";
                    break;
                }
                // The certificate must be fed before finalize for the signature to cover it, as
                // the reader feeds this chunk to the verifier too.
                if (!writeChunk(fp.get(), "cert", cert, strlen(cert) + 1, &count, signer))
                {
                    failure = "failed to write riff certificate chunk for '%s'";
                    break;
                }

                signer->finalize();
                // Feeding reports nothing back, so this is the one place where a signer error is
                // noticed.
                if (signer->getErrorEncountered())
                {
                    failure = "no signature available for '%s'";
                    break;
                }
                const char* sig = signer->getSignatureHexString();
                if (sig == nullptr)
                {
                    failure = "no signature generated for '%s'";
                    break;
                }
                if (sig[0] == 0)
                {
                    failure = "no signature data generated for '%s'";
                    break;
                }
                // Passes no signer: the signature is complete and can't cover itself. The bytes
                // still go into count, as the RIFF size includes them.
                if (!writeChunk(fp.get(), "sig ", sig, strlen(sig) + 1, &count, nullptr))
                {
                    failure = "failed to write riff signature chunk for '%s'";
                    break;
                }
            }

            // A flush or close that fails loses data as surely as a short write.
            if (!writeRiffHeader(fp.get(), (count + 1) & ~1ull) || fflush(fp.get()) != 0 ||
                fclose(fp.release()) != 0)
            {
                failure = "failed to update riff header for '%s'";
                break;
            }
        } while (false);

        if (failure != nullptr)
        {
            LOG_E(TAG, failure, fn);
            // Closes the file if a step broke out before the final fclose; after fclose the
            // pointer has been released and this does nothing.
            fp.reset();
            removeFailedFile(fn);
            return false;
        }
        return true;
    }

    // Outputs are filled as their chunks are reached, so a failure later on can leave some of them
    // set, and texts already handed out still have to be freed. A text whose chunk is absent isn't
    // touched, so callers that test or free the pointers must set them to null first. The samples
    // are different: they are handed out after the signature check.
    bool readPcm16BitWaveFile(const char* fn, int* channels, int* sampleRate, int16_t** samples, size_t* sampleCount,
                              char** jsonPayload, IVerifier* verifier, bool constructJsonIfNecessary, char** certPem,
                              char** sigHex)
    {
        if (fn == nullptr)
        {
            return false;
        }

        File fp(fopen(fn, "rb"));
        struct stat st;
        if (!fp || fstat(fileno(fp.get()), &st) != 0)
        {
            LOG_E(TAG, "cannot open '%s' for read", fn);
            return false;
        }
        const uint64_t fileLength = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;

        // First pass: the certificate.
        {
            std::vector<uint8_t> certBody;
            bool found = findRiffChunk(fp.get(), fileLength, "cert", certBody);
            if (fseek(fp.get(), 0, SEEK_SET) != 0)
            {
                LOG_E(TAG, "cannot open '%s' for read", fn);
                return false;
            }
            if (found)
            {
                std::string cert = textOfBody(certBody);
                if (certPem != nullptr)
                {
                    *certPem = newText(reinterpret_cast<const uint8_t*>(cert.data()), cert.size());
                }
                // init must come before the first feed below, which is why the certificate, stored
                // near the end of the file, needs a pass of its own.
                if (verifier != nullptr && !verifier->init(cert.c_str()))
                {
                    LOG_E(TAG, "'%s' has an invalid certificate", fn);
                    return false;
                }
            }
            else if (verifier != nullptr)
            {
                LOG_E(TAG, "'%s' has no certificate", fn);
                return false;
            }
        }

        // Second pass: the chunks in order.
        if (fileLength < 8)
        {
            LOG_E(TAG, "'%s' has an invalid file size(1)", fn);
            return false;
        }
        RIFFChunk_t hdr;
        if (!readBytes(fp.get(), &hdr, sizeof(hdr)))
        {
            LOG_E(TAG, "cannot read chunk header (RIFF) from '%s'", fn);
            return false;
        }
        if (!fourccIs(hdr.fourcc, "RIFF"))
        {
            return false;
        }
        if (hdr.size != fileLength - 8)
        {
            LOG_E(TAG, "'%s' has mismatched sizing remainingBytes=%zu, chunk.size=%u", fn,
                  static_cast<size_t>(fileLength - 8), hdr.size);
            return false;
        }
        FOURCC_t wave;
        if (!readBytes(fp.get(), &wave, sizeof(wave)))
        {
            LOG_E(TAG, "failed to read format FOURCC from '%s'", fn);
            return false;
        }
        if (!fourccIs(wave, "WAVE"))
        {
            LOG_E(TAG, "format of '%s' is not WAVE", fn);
            return false;
        }
        feed(verifier, &wave, sizeof(wave));

        bool haveSig = false;
        bool haveJson = false;
        bool haveFmt = false;
        std::string sigText;
        WaveFmt_t fmt{};
        std::vector<uint8_t> sampleBytes;
        uint64_t sampleByteCount = 0;
        std::vector<uint8_t> body;
        // Bytes left after the 12 read so far. It goes down with each header and body and has to
        // end at exactly 0; 1 to 7 stray bytes at the end count as a broken header.
        uint64_t remaining = (fileLength >= 12) ? fileLength - 12 : 0;

        while (remaining != 0)
        {
            if (remaining < sizeof(hdr) || !readBytes(fp.get(), &hdr, sizeof(hdr)))
            {
                LOG_E(TAG, "cannot read chunk header from '%s'", fn);
                return false;
            }
            remaining -= sizeof(hdr);
            // Also keeps remaining from wrapping at the end of the loop, and bounds the buffers
            // allocated below by the file's length.
            if (hdr.size > remaining)
            {
                LOG_E(TAG, "corruption detected in '%s'", fn);
                return false;
            }

            // The one chunk whose header and body aren't fed, as the signer never saw them. Chunks
            // that stand after it are still fed.
            if (fourccIs(hdr.fourcc, "sig "))
            {
                if (haveSig)
                {
                    LOG_E(TAG, "duplicate 'esig' chunk from %s", fn);
                    return false;
                }
                if (hdr.size == 0)
                {
                    LOG_E(TAG, "corrupted sig element '%s'", fn);
                    return false;
                }
                if (!readBody(fp.get(), hdr.size, body))
                {
                    LOG_E(TAG, "failed to read 'sig' chunk from %s", fn);
                    return false;
                }
                haveSig = true;
                sigText = textOfBody(body);
                if (sigHex != nullptr)
                {
                    *sigHex = newText(reinterpret_cast<const uint8_t*>(sigText.data()), sigText.size());
                }
            }
            else if (fourccIs(hdr.fourcc, "json"))
            {
                feed(verifier, &hdr, sizeof(hdr));
                if (haveJson)
                {
                    LOG_E(TAG, "duplicate 'json' chunk from %s", fn);
                    return false;
                }
                if (hdr.size == 0)
                {
                    LOG_E(TAG, "corrupted json element '%s'", fn);
                    return false;
                }
                if (!readBody(fp.get(), hdr.size, body))
                {
                    LOG_E(TAG, "failed to read 'json' chunk from %s", fn);
                    return false;
                }
                feed(verifier, body.data(), body.size());
                haveJson = true;
                if (jsonPayload != nullptr)
                {
                    *jsonPayload = newText(body.data(), body.size());
                }
            }
            else if (fourccIs(hdr.fourcc, "fmt "))
            {
                feed(verifier, &hdr, sizeof(hdr));
                if (haveFmt)
                {
                    LOG_E(TAG, "duplicate 'fmt' chunk from %s", fn);
                    return false;
                }
                if (hdr.size != sizeof(WaveFmt_t))
                {
                    LOG_E(TAG, "invalid 'fmt' chunk size from %s", fn);
                    return false;
                }
                if (!readBytes(fp.get(), &fmt, sizeof(fmt)))
                {
                    LOG_E(TAG, "failed to read 'fmt' chunk from %s", fn);
                    return false;
                }
                feed(verifier, &fmt, sizeof(fmt));
                // Every later use divides by the channel count and the rate.
                if (fmt.format != 1 || fmt.bitsPerSample != 16 || fmt.channels < 1 || fmt.sampleRate == 0 ||
                    fmt.sampleRate > 0x7FFFFFFFu)
                {
                    LOG_E(TAG, "'%s' is not 16-bit PCM audio (format=%u, bits=%u, channels=%u, rate=%u)", fn,
                          fmt.format, fmt.bitsPerSample, fmt.channels, fmt.sampleRate);
                    return false;
                }
                haveFmt = true;
                if (channels != nullptr)
                {
                    *channels = fmt.channels;
                }
                if (sampleRate != nullptr)
                {
                    *sampleRate = static_cast<int>(fmt.sampleRate);
                }
            }
            else if (fourccIs(hdr.fourcc, "data"))
            {
                feed(verifier, &hdr, sizeof(hdr));
                // A verifier needs the bytes even when the caller doesn't want the samples, so the
                // body is skipped only when neither does.
                if (hdr.size > 0 && samples == nullptr && verifier == nullptr)
                {
                    // Only the count is wanted.
                    if (fseek(fp.get(), static_cast<long>(hdr.size), SEEK_CUR) != 0)
                    {
                        LOG_E(TAG, "failed to read 'data' chunk from %s", fn);
                        return false;
                    }
                    sampleByteCount += hdr.size;
                }
                else if (hdr.size > 0)
                {
                    // More than one data chunk is allowed; their bodies are joined. Bodies of 400
                    // and 600 bytes give 1000 bytes, or 500 samples.
                    size_t at = sampleBytes.size();
                    sampleBytes.resize(at + hdr.size);
                    if (!readBytes(fp.get(), sampleBytes.data() + at, hdr.size))
                    {
                        LOG_E(TAG, "failed to read 'data' chunk from %s", fn);
                        return false;
                    }
                    feed(verifier, sampleBytes.data() + at, hdr.size);
                    sampleByteCount += hdr.size;
                }
            }
            else
            {
                // The "cert" chunk ends up here as well: its text was taken in the first pass, but
                // its bytes still belong to the signed range.
                feed(verifier, &hdr, sizeof(hdr));
                if (hdr.size > 0)
                {
                    bool ok = (verifier != nullptr) ? readAndFeed(fp.get(), hdr.size, verifier)
                                                    : fseek(fp.get(), static_cast<long>(hdr.size), SEEK_CUR) == 0;
                    if (!ok)
                    {
                        LOG_E(TAG, "failed to read chunk %c%c%c%c from '%s'", hdr.fourcc.c[0], hdr.fourcc.c[1],
                              hdr.fourcc.c[2], hdr.fourcc.c[3], fn);
                        return false;
                    }
                }
            }
            // Each branch has consumed exactly hdr.size bytes by now, which keeps remaining in
            // step with the file position.
            remaining -= hdr.size;
        }

        // Tested after the loop because the chunks may come in another order. It also guarantees a
        // channel count and rate that aren't 0 for the division in constructEventJson.
        if (!haveFmt)
        {
            LOG_E(TAG, "'%s' has no fmt chunk", fn);
            return false;
        }
        const size_t count = static_cast<size_t>(sampleByteCount / 2);
        if (sampleCount != nullptr)
        {
            *sampleCount = count;
        }

        // Comes after the loop, since the verifier must have seen every signed chunk. Without a
        // verifier a missing signature is no error.
        if (verifier != nullptr)
        {
            if (!haveSig)
            {
                LOG_E(TAG, "cannot verify '%s' as it has no signature", fn);
                return false;
            }
            // Two hex digits make one byte, so 128 digits fill a 64-byte buffer and an odd count
            // can't be decoded.
            if (sigText.empty() || (sigText.size() % 2) != 0)
            {
                LOG_E(TAG, "'%s' has an invalid signature data length", fn);
                return false;
            }
            std::vector<uint8_t> sig(sigText.size() / 2, 0);
            Utils::hexStringToBytes(sigText.c_str(), sig.data());
            if (!verifier->verify(sig.data(), sig.size()))
            {
                LOG_E(TAG, "'%s' failed signature verification!", fn);
                return false;
            }
        }

        if (samples != nullptr)
        {
            *samples = nullptr;
            if (count > 0)
            {
                *samples = new int16_t[count];
                memcpy(*samples, sampleBytes.data(), count * 2);
            }
        }
        fp.reset();

        // The file's own document wins. If none can be made, the output stays untouched and the
        // read still succeeds.
        if (jsonPayload != nullptr && !haveJson && constructJsonIfNecessary)
        {
            char* text = constructEventJson(fn, fmt.channels, static_cast<int>(fmt.sampleRate), count);
            if (text != nullptr)
            {
                *jsonPayload = text;
            }
        }
        return true;
    }
}
