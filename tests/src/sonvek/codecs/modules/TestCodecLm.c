/* A codec module for tests. Its codec carries 16-bit samples big-endian behind a one-byte marker, in
 * packets of framingMs x samplingRate / 1000 x channels samples of the descriptor format. The module
 * configuration may change the descriptor ("rtpPayloadType", "samplingRate", "channels",
 * "rtpTsMultiplier" as numbers) and make it misbehave ("misbehave": "negativeDecode",
 * "overReportDecode", "oversizedPayload", "noInstance"), or refuse to initialise ("failInitialize"
 * present). Initialisation and deinitialisation each log a line. Built with SV_TEST_CODEC_BASE_TABLE it
 * offers only the base table of a module. */

#include "TestCodecLm.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Implements a codec module as a table of functions that SonvekLM_XVT copies into the caller's
   buffer. The export also keeps the engine's logger, so it has to run before initializeModule,
   which logs through it. Initialising stores the codec settings in statics that all instances
   share. An encoder queues fed samples in its own slot and gives them back as whole packets, while
   decoding keeps nothing between calls. No lock guards this state, so calls must not overlap. */
#define MARKER 0x5A
#define MAX_INSTANCES 64

typedef struct
{
    int inUse;
    int encoder;
    int framingMs;
    int16_t* pending;
    size_t pendingCount;
    size_t pendingCapacity;
} Instance;

static PFN_SONVEK_LM_LOGGER logger;
static Instance instances[MAX_INSTANCES];
static char descriptor[256];
static char misbehave[64];
static int payloadType = 101;
static int samplingRate = 16000;
static int channels = 2;
static int tsMultiplier = 48;
static char callLogText[8192];

/* Appends one item and a space to the log text. An item is taken only while more than 64 bytes are
   free, so the last one can start at offset 8127 and later calls leave no trace. Formats may use
   fewer than both numbers, since C ignores surplus arguments. */
static void logCall(const char* format, long a, long b)
{
    size_t used = strlen(callLogText);
    if (used + 64 < sizeof(callLogText))
    {
        snprintf(callLogText + used, sizeof(callLogText) - used, format, a, b);
        strcat(callLogText, " ");
    }
}

/* Searches the text instead of parsing JSON: the first occurrence of the key counts, at whatever
   depth, and the number is read after the next colon. Keys are passed with their quotes so that
   they don't match inside a longer name. A value that is no number gives 0, not the fallback. */
static int numberAfter(const char* json, const char* key, int fallback)
{
    const char* at = strstr(json, key);
    if (at == NULL)
        return fallback;
    at = strchr(at + strlen(key), ':');
    return at != NULL ? (int)strtol(at + 1, NULL, 10) : fallback;
}

static int initializeModule(const char* configurationJson)
{
    const char* cfg = configurationJson != NULL ? configurationJson : "";
    const char* m;
    /* Every setting returns to its default when its key is absent, so a second initialisation
       inherits nothing from the first. */
    payloadType = numberAfter(cfg, "\"rtpPayloadType\"", 101);
    samplingRate = numberAfter(cfg, "\"samplingRate\"", 16000);
    channels = numberAfter(cfg, "\"channels\"", 2);
    tsMultiplier = numberAfter(cfg, "\"rtpTsMultiplier\"", 48);
    misbehave[0] = 0;
    m = strstr(cfg, "\"misbehave\"");
    /* 11 is the length of the key with both quotes, so the search starts behind it and finds the
       quote that opens the value. */
    if (m != NULL && (m = strchr(m + 11, '"')) != NULL)
    {
        size_t n = strcspn(m + 1, "\"");
        /* Longer values are cut to 63 characters to leave room for the terminator. */
        if (n >= sizeof(misbehave))
            n = sizeof(misbehave) - 1;
        memcpy(misbehave, m + 1, n);
        misbehave[n] = 0;
    }
    /* The key alone decides; its value is not read, so even false refuses. The settings above have
       already changed by then, but the descriptor and the call log keep their old content. */
    if (strstr(cfg, "\"failInitialize\"") != NULL)
    {
        logger(4, "TestCodecLm", "refusing to initialize");
        return 1;
    }
    snprintf(descriptor, sizeof(descriptor),
             "{\"rtpPayloadType\":%d,\"samplingRate\":%d,\"channels\":%d,\"rtpTsMultiplier\":%d}", payloadType,
             samplingRate, channels, tsMultiplier);
    callLogText[0] = 0;
    logger(4, "TestCodecLm", "initialized with %s", cfg);
    return 0;
}

static int deinitializeModule(void)
{
    logger(4, "TestCodecLm", "deinitialized");
    return 0;
}

static const char* getModuleDescriptor(void)
{
    return descriptor;
}

/* A handle is the slot index plus 1, which keeps 0 free to mean "no instance". Handles out of
   range or of a free slot give NULL, and a slot's handle becomes valid again once the slot is
   reused. */
static Instance* instanceOf(SONVEK_HANDLE hnd)
{
    if (hnd < 1 || hnd > MAX_INSTANCES || !instances[hnd - 1].inUse)
        return NULL;
    return &instances[hnd - 1];
}

/* Takes the lowest free slot and returns 0 when all 64 are in use. The quoted word "encoder"
   anywhere in the JSON makes an encoder. The call is logged before it can fail, so the log shows
   refused attempts too. */
static SONVEK_HANDLE createInstance(const char* instanceJson)
{
    int encoder = instanceJson != NULL && strstr(instanceJson, "\"encoder\"") != NULL;
    int i;
    logCall(encoder ? "create(encoder)" : "create(decoder)", 0, 0);
    if (strcmp(misbehave, "noInstance") == 0)
        return 0;
    for (i = 0; i < MAX_INSTANCES; i++)
    {
        if (!instances[i].inUse)
        {
            memset(&instances[i], 0, sizeof(instances[i]));
            instances[i].inUse = 1;
            instances[i].encoder = encoder;
            instances[i].framingMs = 20;
            return (SONVEK_HANDLE)(i + 1);
        }
    }
    return 0;
}

/* Zeroing the slot both frees it and drops the pointer, so a second delete of the same handle is
   logged but frees nothing. */
static void deleteInstance(SONVEK_HANDLE hnd)
{
    Instance* in = instanceOf(hnd);
    logCall("delete", 0, 0);
    if (in != NULL)
    {
        free(in->pending);
        memset(in, 0, sizeof(*in));
    }
}

static const char* getInstanceDescriptor(SONVEK_HANDLE hnd)
{
    (void)hnd;
    return "{}";
}

static void startInstance(SONVEK_HANDLE hnd)
{
    (void)hnd;
    logCall("start", 0, 0);
}

static void stopInstance(SONVEK_HANDLE hnd)
{
    (void)hnd;
    logCall("stop", 0, 0);
}

static void pauseInstance(SONVEK_HANDLE hnd)
{
    (void)hnd;
}

static void resumeInstance(SONVEK_HANDLE hnd)
{
    (void)hnd;
}

/* Forgets the queued samples but keeps their buffer and the framing. */
static void resetInstance(SONVEK_HANDLE hnd)
{
    Instance* in = instanceOf(hnd);
    logCall("reset", 0, 0);
    if (in != NULL)
        in->pendingCount = 0;
}

static void setEncoderFramingMs(SONVEK_HANDLE hnd, int framingMs)
{
    Instance* in = instanceOf(hnd);
    logCall("framing(%ld)", framingMs, 0);
    if (in != NULL && framingMs > 0)
        in->framingMs = framingMs;
}

/* The defaults give 20 x 16000 / 1000 x 2 = 640 samples. Dividing before multiplying by the
   channels keeps whole frames: 20 ms at 11025 Hz stereo is 220 x 2 = 440. */
static size_t packetSamples(const Instance* in)
{
    return (size_t)in->framingMs * (size_t)samplingRate / 1000u * (size_t)channels;
}

static void feedEncoder(SONVEK_HANDLE hnd, const int16_t* samples, size_t sampleCount, int vadResult)
{
    Instance* in = instanceOf(hnd);
    logCall("feed(%ld,%ld)", (long)sampleCount, vadResult);
    if (in == NULL || samples == NULL)
        return;
    /* Grows to twice what is needed, so 320 samples into an empty queue reserve 640. If that
       fails, the new block is dropped and the queue stays as it was. */
    if (in->pendingCount + sampleCount > in->pendingCapacity)
    {
        size_t cap = (in->pendingCount + sampleCount) * 2;
        int16_t* grown = (int16_t*)realloc(in->pending, cap * sizeof(int16_t));
        if (grown == NULL)
            return;
        in->pending = grown;
        in->pendingCapacity = cap;
    }
    memcpy(in->pending + in->pendingCount, samples, sampleCount * sizeof(int16_t));
    in->pendingCount += sampleCount;
}

/* Hands out at most one packet per call and returns its size in bytes, or 0 while less than a
   packet is queued. A packet may not exceed 4096 bytes: 2047 samples make 4095 and pass, 2048 make
   4097 and never come out. */
static size_t extractFromEncoder(SONVEK_HANDLE hnd, uint8_t* output, size_t* samplesEncoded)
{
    Instance* in = instanceOf(hnd);
    size_t n, i;
    *samplesEncoded = 0;
    if (in == NULL)
        return 0;
    n = packetSamples(in);
    if (n == 0 || in->pendingCount < n || 1 + 2 * n > 4096)
        return 0;
    /* Reports 5000 bytes, above the limit just checked, without writing to the output, and empties
       the whole queue. */
    if (strcmp(misbehave, "oversizedPayload") == 0)
    {
        in->pendingCount = 0;
        *samplesEncoded = n;
        return 5000;
    }
    output[0] = MARKER;
    for (i = 0; i < n; i++)
    {
        uint16_t v = (uint16_t)in->pending[i];
        output[1 + 2 * i] = (uint8_t)(v >> 8);
        output[2 + 2 * i] = (uint8_t)(v & 0xFF);
    }
    /* The remainder moves to the front; the areas overlap when more than one further packet is
       queued, hence memmove. */
    memmove(in->pending, in->pending + n, (in->pendingCount - n) * sizeof(int16_t));
    in->pendingCount -= n;
    *samplesEncoded = n;
    return 1 + 2 * n;
}

/* Returns the number of samples written, or a negative value on failure. A payload of 1281 bytes
   gives 640 samples and a lone marker gives 0; an even length is refused as half a sample. Samples
   beyond the capacity are cut off. */
static int decodeUsingDecoder(SONVEK_HANDLE hnd, const uint8_t* payload, size_t payloadLength, int16_t* output,
                              size_t outputCapacity)
{
    size_t n, i;
    if (instanceOf(hnd) == NULL)
        return -1;
    /* Both misbehaviours come after the handle check and before the payload is looked at, so they
       show up with valid payloads too. */
    if (strcmp(misbehave, "negativeDecode") == 0)
        return -5;
    if (strcmp(misbehave, "overReportDecode") == 0)
        return (int)outputCapacity + 100;
    if (payload == NULL || payloadLength < 1 || payload[0] != MARKER || (payloadLength - 1) % 2 != 0)
        return -1;
    n = (payloadLength - 1) / 2;
    if (n > outputCapacity)
        n = outputCapacity;
    for (i = 0; i < n; i++)
        output[i] = (int16_t)(uint16_t)((payload[1 + 2 * i] << 8) | payload[2 + 2 * i]);
    return (int)n;
}

static const char* callLog(void)
{
    return callLogText;
}

static void clearCallLog(void)
{
    callLogText[0] = 0;
}

/* Returns 1 and writes nothing if the buffer can't hold the whole table. The table is built
   locally from zeroes and copied in one go at the end. */
SONVEK_LM_EXPORT uintptr_t SonvekLM_XVT(EngineVT_t* engineVt, void* moduleVtBuffer, size_t moduleVtBufferSize)
{
    TestCodecLmVT_t vt;
    if (moduleVtBufferSize < sizeof(vt))
        return 1;
    memset(&vt, 0, sizeof(vt));
    logger = engineVt->pfnLogger;
    vt.codec.base.vtSize = sizeof(vt);
#ifdef SV_TEST_CODEC_BASE_TABLE
    /* Only the announced size shrinks. The codec functions are still filled in and copied, so a
       reader has to go by vtSize to see a base table. */
    vt.codec.base.vtSize = sizeof(LmVTBase_t);
#endif
    vt.codec.base.initializeModule = initializeModule;
    vt.codec.base.deinitializeModule = deinitializeModule;
    vt.codec.base.getModuleDescriptor = getModuleDescriptor;
    vt.codec.base.createInstance = createInstance;
    vt.codec.base.deleteInstance = deleteInstance;
    vt.codec.base.getInstanceDescriptor = getInstanceDescriptor;
    vt.codec.base.startInstance = startInstance;
    vt.codec.base.stopInstance = stopInstance;
    vt.codec.base.pauseInstance = pauseInstance;
    vt.codec.base.resumeInstance = resumeInstance;
    vt.codec.base.resetInstance = resetInstance;
    vt.codec.setEncoderFramingMs = setEncoderFramingMs;
    vt.codec.feedEncoder = feedEncoder;
    vt.codec.extractFromEncoder = extractFromEncoder;
    vt.codec.decodeUsingDecoder = decodeUsingDecoder;
    vt.callLog = callLog;
    vt.clearCallLog = clearCallLog;
    memcpy(moduleVtBuffer, &vt, sizeof(vt));
    return 0;
}
