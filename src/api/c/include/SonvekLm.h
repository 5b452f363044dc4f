#pragma once

/**
 * @file SonvekLm.h
 * @brief Binary interface between the engine and a loadable module (an external codec library).
 *
 * A module is a shared library exporting one C function named "SonvekLM_XVT" of type PFN_EXVT.
 * The engine calls it once after loading with its own table (EngineVT_t) and a zeroed buffer of at
 * least 512 bytes; the module copies its table (starting with LmVTBase_t) into that buffer and
 * returns 0. Any other result makes the engine refuse and close the library.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Identifies one instance created by a module; 0 means no instance. */
typedef uintptr_t SONVEK_HANDLE;

/** Log levels a module passes to pfnLogger: 1 error, 2 and 4 debug, 3 info; others are errors. */
typedef void (*PFN_SONVEK_LM_LOGGER)(int level, const char* tag, const char* format, ...);

/** The engine's table handed to a module. */
typedef struct _EngineVT_t
{
    /** Size of this table in bytes. */
    uint32_t vtSize;
    /** Writes a printf-formatted line into the engine's log; callable from any thread. */
    PFN_SONVEK_LM_LOGGER pfnLogger;
} EngineVT_t;

/** The operations every module provides, at the start of the table it writes. A module type may
 *  append operations of its own after these. */
typedef struct _LmVTBase_t
{
    /** Size of the module's table in bytes. */
    uint32_t vtSize;
    /** Called once after loading with the module's configuration as JSON text; 0 on success. */
    int (*initializeModule)(const char* configurationJson);
    /** Called once before the library is closed. */
    int (*deinitializeModule)(void);
    /** JSON text describing the module. */
    const char* (*getModuleDescriptor)(void);
    /** Creates an instance from a JSON text (e.g. {"type":"encoder"}); 0 on failure. */
    SONVEK_HANDLE (*createInstance)(const char* instanceJson);
    void (*deleteInstance)(SONVEK_HANDLE hnd);
    const char* (*getInstanceDescriptor)(SONVEK_HANDLE hnd);
    void (*startInstance)(SONVEK_HANDLE hnd);
    void (*stopInstance)(SONVEK_HANDLE hnd);
    void (*pauseInstance)(SONVEK_HANDLE hnd);
    void (*resumeInstance)(SONVEK_HANDLE hnd);
    void (*resetInstance)(SONVEK_HANDLE hnd);
} LmVTBase_t;

/** The table of a codec module: the base operations followed by the codec's own. The engine refuses
 *  a codec module whose vtSize is below sizeof(LmVTCodec_t). Samples are 16-bit PCM in the engine's
 *  internal format (interleaved when stereo); counts are in samples. */
typedef struct _LmVTCodec_t
{
    LmVTBase_t base;
    /** Milliseconds of audio per packet the encoder instance produces. */
    void (*setEncoderFramingMs)(SONVEK_HANDLE hnd, int framingMs);
    /** Hands captured samples to an encoder instance with the block's voice-activity result
     *  (0 unknown, 1 error, 2 voice, 3 no voice). */
    void (*feedEncoder)(SONVEK_HANDLE hnd, const int16_t* samples, size_t sampleCount, int vadResult);
    /** Writes at most one packet (at most 4096 bytes) to output and the number of samples it stands
     *  for to *samplesEncoded; returns the payload length, 0 when no packet is ready. */
    size_t (*extractFromEncoder)(SONVEK_HANDLE hnd, uint8_t* output, size_t* samplesEncoded);
    /** Decodes one payload into at most outputCapacity samples; returns the sample count, negative
     *  on failure. */
    int (*decodeUsingDecoder)(SONVEK_HANDLE hnd, const uint8_t* payload, size_t payloadLength, int16_t* output,
                              size_t outputCapacity);
} LmVTCodec_t;

/** The module's entry: fills moduleVtBuffer (moduleVtBufferSize bytes) with its table; returns 0
 *  on success. */
typedef uintptr_t (*PFN_EXVT)(EngineVT_t* engineVt, void* moduleVtBuffer, size_t moduleVtBufferSize);

/** Marks the entry of a module for export from its shared library. */
#define SONVEK_LM_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
}
#endif
