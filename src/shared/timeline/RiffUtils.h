#pragma once

#include <cstddef>
#include <cstdint>

class ISigner;
class IVerifier;

// 16-bit PCM RIFF/WAVE files that may also carry an event document ("json"), the signer's
// certificate ("cert") and a signature ("sig "). Every chunk size is even: an odd body is followed
// by a zero pad byte that the size counts. The signature covers every byte from "WAVE" to the end
// of the "cert" chunk.
namespace RiffUtils
{
#pragma pack(push, 1)
    typedef struct _FOURCC_t
    {
        char c[4];
    } FOURCC_t;

    typedef struct _RIFFChunk_t
    {
        FOURCC_t fourcc;
        uint32_t size;
    } RIFFChunk_t;

    typedef struct _WaveFmt_t
    {
        uint16_t format;            // 1: PCM
        uint16_t channels;
        uint32_t sampleRate;
        uint32_t byteRate;          // channels * sampleRate * 2
        uint16_t alignment;         // channels * 2
        uint16_t bitsPerSample;     // 16
    } WaveFmt_t;
#pragma pack(pop)

    static_assert(sizeof(RIFFChunk_t) == 8, "chunk header is 8 bytes on disk");
    static_assert(sizeof(WaveFmt_t) == 16, "format body is 16 bytes on disk");

    // sampleCount counts 16-bit samples of all channels together. jsonPayload and signer may be
    // null; an initialised signer is fed, finalized and asked for its certificate and signature.
    // On failure the file is removed.
    bool writePcm16BitWaveFile(const char* fn, int channels, int sampleRate, const int16_t* samples,
                               size_t sampleCount, const char* jsonPayload, ISigner* signer);

    // Every output may be null (not wanted). Arrays handed out (samples, texts) are the caller's, to
    // free with delete[]; texts are NUL-terminated. A verifier is initialised with the file's own
    // certificate and left open for the caller. With constructJsonIfNecessary and no "json" chunk
    // an event document is made from the file's name, directory, time and length.
    bool readPcm16BitWaveFile(const char* fn, int* channels, int* sampleRate, int16_t** samples, size_t* sampleCount,
                              char** jsonPayload, IVerifier* verifier, bool constructJsonIfNecessary, char** certPem,
                              char** sigHex);
}
