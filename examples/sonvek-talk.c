/*
 * sonvek-talk: one engine, one group, a WAVE file to say and a WAVE file of what was heard.
 *
 *   sonvek-talk <policy.json> <group.json> [--user NAME] [--send IN.wav] [--hear OUT.wav] [--seconds N]
 *
 * Starts an engine from the policy file, registers an application microphone and an application
 * speaker (16 kHz, mono; Linux has no audio device of its own for the engine), creates the group of
 * the descriptor file and joins it. Every event is printed as one line: "event <name> <id> <json>";
 * a relay link's reason code is named after its JSON, and the disconnection the engine reports again
 * when it deletes a group a leave has disconnected is not repeated.
 *
 *   --user NAME     the name listeners see as this talker's alias, and the identity's user
 *                   (default sonvek-talk; an alias keeps its first 16 bytes)
 *   --send IN.wav   talk once the group is connected: IN.wav (16-bit PCM, mono, 16000 Hz) goes into
 *                   the microphone at real pace, between a begin and an end of transmission
 *   --hear OUT.wav  write everything the group plays to OUT.wav (same format)
 *   --seconds N     end N seconds after joining (and the --send talk); without it, run until
 *                   "quit", Ctrl-C or the end of standard input
 *
 * Lines on standard input: "send FILE" talks again, "quit" ends. "--help" prints the usage and
 * "--version" the engine library's version; an option it does not know is refused with the usage.
 *
 * Written against the installed C headers alone; build it with
 *   cc sonvek-talk.c $(pkg-config --cflags --libs sonvekbridged) -lpthread -o sonvek-talk
 */
#define _POSIX_C_SOURCE 200809L

#include <SonvekConstants.h>
#include <SonvekInterface.h>

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define RATE 16000
#define BLOCK 320 /* 20 ms of mono samples */
#define MIC_HARDWARE_ID "sonvek-talk-mic"
#define SPEAKER_HARDWARE_ID "sonvek-talk-speaker"

/* Engine events, each printed as one line; the few the program waits for are also remembered. */

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static char g_groupId[256];        /* from the group_created event */
static int g_createStatus;          /* the "status" of a group_create_failed event */
static char g_parseError[300];     /* the library's parse error, while the group is created */
/* Atomic: the talking loop reads them between waits, and the signal handler sets g_quit. */
static atomic_int g_createAnswered, g_connected, g_txStarted, g_txEnded;
static atomic_int g_quit;

/* The relay link's reason codes ("reason" of its events), by what each means. */
static const char* relayReason(int code)
{
    static const char* const names[] = {"none", "no network", "pausing before the next attempt",
                                        "the link was stopped or ended", "the relay's name did not resolve",
                                        "the TCP connect timed out", "the TCP connect failed",
                                        "the TLS set-up failed (a certificate refused on either side)"};
    return (code >= 0 && code < (int)(sizeof names / sizeof names[0])) ? names[code] : "unknown";
}

/* The number after "key": in a JSON text, or fallback. */
static int jsonNumber(const char* json, const char* key, int fallback)
{
    const char* at = (json != NULL) ? strstr(json, key) : NULL;
    return (at != NULL) ? atoi(at + strlen(key)) : fallback;
}

static void onEvent(const char* name, const char* id, const char* json)
{
    const char* text = (json != NULL && json[0] != 0) ? json : "{}";
    pthread_mutex_lock(&g_lock);
    /* Deleting a group reports a disconnection again, after the one its leave reported. */
    if (strcmp(name, "group_disconnected") != 0 || g_connected)
    {
        if (strncmp(name, "relay_", 6) == 0 && strstr(text, "\"reason\":") != NULL)
        {
            int reason = jsonNumber(text, "\"reason\":", -1);
            printf("event %s %s %s (reason %d: %s)\n", name, id, text, reason, relayReason(reason));
        }
        else
            printf("event %s %s %s\n", name, id, text);
        fflush(stdout);
    }
    if (strcmp(name, "group_created") == 0 && g_groupId[0] == 0)
        snprintf(g_groupId, sizeof g_groupId, "%s", id);
    if (strcmp(name, "group_create_failed") == 0)
        g_createStatus = jsonNumber(json, "\"status\":", 0);
    if (strcmp(name, "group_created") == 0 || strcmp(name, "group_create_failed") == 0)
        g_createAnswered = 1;
    else if (strcmp(name, "group_connected") == 0)
        g_connected = 1;
    else if (strcmp(name, "group_disconnected") == 0)
        g_connected = 0;
    else if (strcmp(name, "group_tx_started") == 0)
        g_txStarted = 1;
    else if (strcmp(name, "group_tx_ended") == 0 || strcmp(name, "group_tx_failed") == 0)
        g_txEnded = 1;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

/* While the group is created, the library's lines come through this hook, on the thread and in the
   order of the events: each is printed before the creation's answer, and a parse error is kept to
   name the group file's fault. */
static void onLogLine(int level, const char* tag, const char* line)
{
    const char* at = strstr(line, "parse error at line");
    size_t n = strlen(line);
    /* As the library writes its lines itself: the level's letter and the tag first. */
    fprintf(stderr, "%c %s: %s%s", (level >= 0 && level <= 4) ? "FEWID"[level] : '?', tag, line,
            (n > 0 && line[n - 1] == '\n') ? "" : "\n");
    if (at != NULL)
    {
        pthread_mutex_lock(&g_lock);
        snprintf(g_parseError, sizeof g_parseError, "%.*s", (int)strcspn(at, "\r\n"), at);
        pthread_mutex_unlock(&g_lock);
    }
}

/* One callback per event signature; the engine calls them on its notification thread. */
#define ENGINE_EVENT(fn, name) static void fn(const char* extra) { onEvent(name, "-", extra); }
#define ID_EVENT(fn, name) static void fn(const char* id, const char* extra) { onEvent(name, id, extra); }
#define ID_JSON_EVENT(fn, name) static void fn(const char* id, const char* json, const char* extra) \
    { (void)extra; onEvent(name, id, json); }

ENGINE_EVENT(onEngineStarted, "engine_started")
ENGINE_EVENT(onEngineStopped, "engine_stopped")
ENGINE_EVENT(onAudioDeviceEvent, "audio_device_event")
ID_EVENT(onKxConnecting, "relay_connecting")
ID_EVENT(onKxConnected, "relay_connected")
ID_EVENT(onKxDisconnected, "relay_disconnected")
ID_EVENT(onGroupCreated, "group_created")
ID_EVENT(onGroupCreateFailed, "group_create_failed")
ID_EVENT(onGroupConnected, "group_connected")
ID_EVENT(onGroupConnectFailed, "group_connect_failed")
ID_EVENT(onGroupDisconnected, "group_disconnected")
ID_EVENT(onGroupJoined, "group_joined")
ID_EVENT(onGroupJoinFailed, "group_join_failed")
ID_EVENT(onGroupLeft, "group_left")
ID_EVENT(onGroupRxStarted, "group_rx_started")
ID_EVENT(onGroupRxEnded, "group_rx_ended")
ID_EVENT(onGroupTxStarted, "group_tx_started")
ID_EVENT(onGroupTxEnded, "group_tx_ended")
ID_EVENT(onGroupTxFailed, "group_tx_failed")
ID_JSON_EVENT(onGroupNodeDiscovered, "group_node_discovered")
ID_JSON_EVENT(onGroupRxSpeakersChanged, "group_rx_speakers_changed")

/* Waits until *flag is set, or for at most ms milliseconds; 1 when it was set. */
static int waitFor(const atomic_int* flag, int ms)
{
    struct timespec until;
    int rc = 0, set;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L)
    {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&g_lock);
    while (!*flag && rc != ETIMEDOUT && !g_quit)
        rc = pthread_cond_timedwait(&g_changed, &g_lock, &until);
    set = *flag;
    pthread_mutex_unlock(&g_lock);
    return set;
}

/* The application microphone and speaker. */

typedef struct
{
    int16_t id;                 /* from sonvekAudioDeviceRegister */
    _Atomic int16_t instance;   /* 0 unless the engine has started an instance */
} Device;

static Device g_mic, g_speaker;

/* The engine drives a device through this callback: it creates an instance, starts and stops it. */
static int deviceCtl(int16_t deviceId, int16_t instanceId, SonvekAudioDeviceCtlOp_t op, uintptr_t param)
{
    Device* d = (deviceId == g_mic.id) ? &g_mic : (deviceId == g_speaker.id) ? &g_speaker : NULL;
    (void)param;
    if (d == NULL)
        return SONVEK_AUDIO_DEVICE_GENERAL_ERROR;
    if (op == eadCreateInstance)
        return 1;   /* one instance per device is all this program needs */
    if (op == eadStart || op == eadResume || op == eadRestart)
        d->instance = instanceId;
    else if (op == eadStop || op == eadPause || op == eadDestroyInstance)
        d->instance = 0;
    return SONVEK_AUDIO_DEVICE_RESULT_OK;
}

/* direction 1 is a microphone, 2 a speaker; the group descriptor names them by hardware id. */
static int16_t registerDevice(int direction, const char* hardwareId)
{
    char json[256];
    snprintf(json, sizeof json,
             "{\"direction\":%d,\"samplingRate\":%d,\"channels\":1,\"hardwareId\":\"%s\",\"name\":\"%s\"}",
             direction, RATE, hardwareId, hardwareId);
    return sonvekAudioDeviceRegister(json, deviceCtl);
}

/* WAVE files are 16-bit PCM, mono, 16000 Hz. */

static uint32_t le(const unsigned char* p, int n)
{
    uint32_t v = 0;
    while (n-- > 0)
        v = (v << 8) | p[n];
    return v;
}

/* The samples of fn, or NULL with the reason printed. */
static int16_t* readWave(const char* fn, size_t* count)
{
    FILE* f = fopen(fn, "rb");
    unsigned char h[12], c[8], fmt[16];
    int16_t* samples = NULL;
    int haveFormat = 0;
    if (f == NULL)
    {
        fprintf(stderr, "cannot open '%s': %s\n", fn, strerror(errno));
        return NULL;
    }
    if (fread(h, 1, 12, f) == 12 && memcmp(h, "RIFF", 4) == 0 && memcmp(h + 8, "WAVE", 4) == 0)
    {
        while (samples == NULL && fread(c, 1, 8, f) == 8)
        {
            uint32_t size = le(c + 4, 4);
            if (memcmp(c, "fmt ", 4) == 0 && size >= 16 && fread(fmt, 1, 16, f) == 16)
            {
                haveFormat = le(fmt, 2) == 1 && le(fmt + 2, 2) == 1 && le(fmt + 4, 4) == RATE && le(fmt + 14, 2) == 16;
                fseek(f, (long)(size - 16 + (size & 1)), SEEK_CUR);
            }
            else if (memcmp(c, "data", 4) == 0 && haveFormat && (samples = malloc(size + 2)) != NULL)
                *count = fread(samples, 2, size / 2, f);
            else
                fseek(f, (long)(size + (size & 1)), SEEK_CUR);
        }
    }
    fclose(f);
    if (samples == NULL)
        fprintf(stderr, "'%s' is not a 16-bit PCM mono WAVE file at %d Hz (sox in.wav -r %d -c 1 -b 16 out.wav)\n",
                fn, RATE, RATE);
    return samples;
}

static void writeWaveHeader(FILE* f, uint32_t dataBytes)
{
    unsigned char h[44];
    const uint32_t fields[][3] = {{4, 36 + dataBytes, 4}, {16, 16, 4}, {20, 1, 2}, {22, 1, 2}, {24, RATE, 4},
                                  {28, RATE * 2, 4}, {32, 2, 2}, {34, 16, 2}, {40, dataBytes, 4}};
    size_t i;
    int b;
    memcpy(h, "RIFF", 4);
    memcpy(h + 8, "WAVEfmt ", 8);
    memcpy(h + 36, "data", 4);
    for (i = 0; i < sizeof fields / sizeof fields[0]; i++)
        for (b = 0; b < (int)fields[i][2]; b++)
            h[fields[i][0] + b] = (unsigned char)(fields[i][1] >> (8 * b));
    fseek(f, 0, SEEK_SET);
    fwrite(h, 1, sizeof h, f);
    fseek(f, 0, SEEK_END);
}

/* What the speaker plays goes into the --hear file. */

static atomic_int g_hearing = 1;

static void sleepMs(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static void* hear(void* fn)
{
    FILE* f = fopen((const char*)fn, "wb");
    uint32_t bytes = 0;
    int16_t block[BLOCK];
    if (f == NULL)
    {
        fprintf(stderr, "cannot write '%s': %s\n", (const char*)fn, strerror(errno));
        return NULL;
    }
    writeWaveHeader(f, 0);
    while (g_hearing)
    {
        /* Blocks until the engine's mixer has served the block; 0 while the speaker is not playing. */
        int16_t instance = g_speaker.instance;
        int16_t n = instance ? sonvekAudioDeviceReadBuffer(g_speaker.id, instance, block, BLOCK) : 0;
        if (n > 0)
            bytes += (uint32_t)fwrite(block, 2, (size_t)n, f) * 2;
        else
            sleepMs(20);
    }
    writeWaveHeader(f, bytes);
    fclose(f);
    return NULL;
}

/* A WAVE file is played into the microphone in real time. */

/* The talker's alias goes with every transmission: what listeners see as the name of who speaks. */
static char g_txParams[300];

static void talk(const char* fn)
{
    size_t count = 0, at = 0;
    int16_t* samples = readWave(fn, &count);
    struct timespec due;
    if (samples == NULL)
        return;
    pthread_mutex_lock(&g_lock);
    g_txStarted = g_txEnded = 0;
    pthread_mutex_unlock(&g_lock);
    printf("call sonvekBeginGroupTxAdvanced %d\n", sonvekBeginGroupTxAdvanced(g_groupId, g_txParams));
    if (!waitFor(&g_txStarted, 5000))
        fprintf(stderr, "transmission did not start\n");
    clock_gettime(CLOCK_MONOTONIC, &due);
    while (g_txStarted && !g_txEnded && !g_quit && at + BLOCK <= count)
    {
        int16_t instance = g_mic.instance;
        if (instance && sonvekAudioDeviceWriteBuffer(g_mic.id, instance, samples + at, BLOCK) == SONVEK_AUDIO_DEVICE_RESULT_OK)
            at += BLOCK;
        /* Real pace: the microphone takes one 20 ms block every 20 ms. */
        due.tv_nsec += 20000000L;
        if (due.tv_nsec >= 1000000000L)
        {
            due.tv_nsec -= 1000000000L;
            due.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL);
    }
    printf("call sonvekEndGroupTx %d\n", sonvekEndGroupTx(g_groupId));
    waitFor(&g_txEnded, 5000);
    free(samples);
}

/* Start-up, the group, and the command loop. */

static char* readFile(const char* fn)
{
    FILE* f = fopen(fn, "rb");
    char* text = NULL;
    long size;
    if (f != NULL && fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0 &&
        (text = calloc(1, (size_t)size + 1)) != NULL && fread(text, 1, (size_t)size, f) != (size_t)size)
    {
        free(text);
        text = NULL;
    }
    if (text == NULL)
        fprintf(stderr, "cannot read '%s': %s\n", fn, errno ? strerror(errno) : "short read");
    if (f != NULL)
        fclose(f);
    return text;
}

static void onSignal(int sig)
{
    (void)sig;
    g_quit = 1;
}

static const char USAGE[] =
    "usage: %s <policy.json> <group.json> [--user NAME] [--send IN.wav] [--hear OUT.wav] [--seconds N]\n"
    "       %s --help | --version\n";

/* A usage error names its cause first; exit code 2. */
static int usageError(const char* program, const char* cause, const char* what)
{
    fprintf(stderr, "sonvek-talk: %s%s%s\n", cause, what != NULL ? " " : "", what != NULL ? what : "");
    fprintf(stderr, USAGE, program, program);
    return 2;
}

/* Why sonvekInitialize refused, by its result code. */
static const char* initializeRefusal(int rc)
{
    switch (rc)
    {
    case SONVEK_RESULT_INVALID_PARAMETERS:
        return "the policy (or the identity) is not a readable document; the engine's line above gives the "
               "parser's line and column";
    case SONVEK_RESULT_GENERAL_FAILURE:
        return "the engine refused the policy (the lines above say why: no security.certificate section, or no "
               "usable network interface)";
    case SONVEK_RESULT_ALREADY_INITIALIZED:
        return "the engine is already initialized";
    case SONVEK_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED:
        return "the cryptography module cannot be used";
    default:
        return "see the engine's lines above";
    }
}

/* Why the group of groupFile was not created, by the status of the refusal. */
static void groupRefusal(const char* groupFile, int answered)
{
    static const struct { int status; const char* why; } reasons[] = {
        {-2, "it lists both kestrixs and a kestrixCluster"}, {-3, "a group of its id exists already"},
        {-4, "its configuration is not valid (the lines above say why)"},
        {-6, "its encryption cannot be set up"}, {-7, "no microphone: the audio input failed"},
        {-8, "no speaker: the audio output failed"}, {-9, "its txAudio.encoder is not supported"},
        {-11, "its transport is not valid"},
        {-12, "its audio.inputHardwareId names no registered microphone"},
        {-13, "its audio.outputHardwareId names no registered speaker"}};
    size_t i;
    if (!answered)
    {
        fprintf(stderr, "sonvek-talk: the engine did not answer the creation of the group in '%s'\n", groupFile);
        return;
    }
    if (g_createStatus == -1)
    {
        fprintf(stderr, "sonvek-talk: the group file '%s' is empty\n", groupFile);
        return;
    }
    if (g_createStatus == -5)
    {
        fprintf(stderr, "sonvek-talk: the group file '%s' is not JSON%s%s\n", groupFile, g_parseError[0] ? ": " : "",
                g_parseError);
        return;
    }
    for (i = 0; i < sizeof reasons / sizeof reasons[0]; i++)
    {
        if (reasons[i].status == g_createStatus)
        {
            fprintf(stderr, "sonvek-talk: the group of '%s' was not created (status %d): %s\n", groupFile,
                    g_createStatus, reasons[i].why);
            return;
        }
    }
    fprintf(stderr, "sonvek-talk: the group of '%s' was not created (status %d; the lines above say why)\n",
            groupFile, g_createStatus);
}

static int fail(const char* what, int rc, const char* why)
{
    fprintf(stderr, "sonvek-talk: %s failed (%d)%s%s\n", what, rc, why != NULL ? ": " : "", why != NULL ? why : "");
    return 1;
}

/* text as the inside of a JSON string: quotes, backslashes and control characters escaped. */
static void jsonEscape(const char* text, char* out, size_t size)
{
    size_t n = 0;
    for (; *text != 0 && n + 7 < size; text++)
    {
        unsigned char c = (unsigned char)*text;
        if (c == '"' || c == '\\')
        {
            out[n++] = '\\';
            out[n++] = (char)c;
        }
        else if (c < 0x20)
            n += (size_t)snprintf(out + n, size - n, "\\u%04x", c);
        else
            out[n++] = (char)c;
    }
    out[n] = 0;
}

/* A whole non-negative number, or -1. */
static int wholeSeconds(const char* text)
{
    char* end = NULL;
    long v;
    if (text[0] < '0' || text[0] > '9')
        return -1;
    errno = 0;
    v = strtol(text, &end, 10);
    return (*end != 0 || errno != 0 || v > 86400L * 365) ? -1 : (int)v;
}

int main(int argc, char** argv)
{
    const char *send = NULL, *heard = NULL, *user = "sonvek-talk", *policyFile = NULL, *groupFile = NULL;
    char identity[600], userJson[256], line[600];
    char *policy, *group;
    int seconds = -1, i, rc, answered;
    time_t end;
    pthread_t hearer;
    SonvekEvents_t events;

    /* The library writes its warnings and errors to the console, from here to its unload; the
       environment's SONVEK_LOG_LEVEL (3 info, 4 debug) asks for more. */
    if (getenv("SONVEK_LOG_LEVEL") == NULL || getenv("SONVEK_LOG_LEVEL")[0] == 0)
        sonvekSetLogLevel(SONVEK_LOG_LEVEL_WARNING);

    /* Help and version answer whatever else the line holds, and start nothing. */
    for (i = 1; i < argc; i++)
    {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0)
        {
            printf(USAGE, argv[0], argv[0]);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0)
        {
            printf("%s\n", sonvekGetVersion());   /* the engine library's */
            return 0;
        }
    }
    /* Everything is checked before the engine starts, so that a mistyped line changes nothing. */
    for (i = 1; i < argc; i++)
    {
        const char* a = argv[i];
        if (a[0] == '-' && a[1] != 0)
        {
            const char** value = strcmp(a, "--send") == 0 ? &send
                                 : strcmp(a, "--hear") == 0 ? &heard
                                 : strcmp(a, "--user") == 0 ? &user
                                 : NULL;
            if (value == NULL && strcmp(a, "--seconds") != 0)
                return usageError(argv[0], "unknown option", a);
            if (i + 1 >= argc)
                return usageError(argv[0], "a value is missing after", a);
            if (value != NULL)
                *value = argv[++i];
            else if ((seconds = wholeSeconds(argv[++i])) < 0)
                return usageError(argv[0], "--seconds takes a whole number of seconds, not", argv[i]);
        }
        else if (policyFile == NULL)
            policyFile = a;
        else if (groupFile == NULL)
            groupFile = a;
        else
            return usageError(argv[0], "one argument too many:", a);
    }
    if (groupFile == NULL)
        return usageError(argv[0], policyFile == NULL ? "the policy and the group files are missing"
                                                      : "the group file is missing", NULL);
    if (user[0] == 0)
        return usageError(argv[0], "--user takes a name that is not empty", NULL);
    if ((policy = readFile(policyFile)) == NULL)
        return 1;
    if ((group = readFile(groupFile)) == NULL)
    {
        free(policy);
        return 1;
    }
    jsonEscape(user, userJson, sizeof userJson);
    snprintf(identity, sizeof identity, "{\"userId\":\"%s\",\"displayName\":\"%s\"}", userJson, userJson);
    snprintf(g_txParams, sizeof g_txParams, "{\"alias\":\"%s\"}", userJson);
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);

    memset(&events, 0, sizeof events);
    events.PFN_SONVEK_ENGINE_STARTED = onEngineStarted;
    events.PFN_SONVEK_ENGINE_STOPPED = onEngineStopped;
    events.PFN_SONVEK_ENGINE_AUDIO_DEVICE_EVENT = onAudioDeviceEvent;
    events.PFN_SONVEK_KX_CONNECTING = onKxConnecting;
    events.PFN_SONVEK_KX_CONNECTED = onKxConnected;
    events.PFN_SONVEK_KX_DISCONNECTED = onKxDisconnected;
    events.PFN_SONVEK_GROUP_CREATED = onGroupCreated;
    events.PFN_SONVEK_GROUP_CREATE_FAILED = onGroupCreateFailed;
    events.PFN_SONVEK_GROUP_CONNECTED = onGroupConnected;
    events.PFN_SONVEK_GROUP_CONNECT_FAILED = onGroupConnectFailed;
    events.PFN_SONVEK_GROUP_DISCONNECTED = onGroupDisconnected;
    events.PFN_SONVEK_GROUP_JOINED = onGroupJoined;
    events.PFN_SONVEK_GROUP_JOIN_FAILED = onGroupJoinFailed;
    events.PFN_SONVEK_GROUP_LEFT = onGroupLeft;
    events.PFN_SONVEK_GROUP_NODE_DISCOVERED = onGroupNodeDiscovered;
    events.PFN_SONVEK_GROUP_RX_STARTED = onGroupRxStarted;
    events.PFN_SONVEK_GROUP_RX_ENDED = onGroupRxEnded;
    events.PFN_SONVEK_GROUP_RX_SPEAKERS_CHANGED = onGroupRxSpeakersChanged;
    events.PFN_SONVEK_GROUP_TX_STARTED = onGroupTxStarted;
    events.PFN_SONVEK_GROUP_TX_ENDED = onGroupTxEnded;
    events.PFN_SONVEK_GROUP_TX_FAILED = onGroupTxFailed;

    rc = sonvekRegisterEventCallbacks(&events);
    if (rc != SONVEK_RESULT_OK)
        rc = fail("sonvekRegisterEventCallbacks", rc, NULL);
    else if ((rc = sonvekInitialize(policy, identity, getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp")) != SONVEK_RESULT_OK)
    {
        fprintf(stderr, "sonvek-talk: sonvekInitialize refused '%s' (%d): %s\n", policyFile, rc, initializeRefusal(rc));
        rc = 1;
    }
    else if ((rc = sonvekStart()) != SONVEK_RESULT_OK)
        rc = fail("sonvekStart", rc, NULL);
    else if ((g_mic.id = registerDevice(1, MIC_HARDWARE_ID)) <= 0 ||
             (g_speaker.id = registerDevice(2, SPEAKER_HARDWARE_ID)) <= 0)
        rc = fail("sonvekAudioDeviceRegister", g_mic.id <= 0 ? g_mic.id : g_speaker.id, NULL);
    if (rc != SONVEK_RESULT_OK)
    {
        sonvekShutdown();
        free(policy);
        free(group);
        return rc;
    }
    if (heard != NULL && pthread_create(&hearer, NULL, hear, (void*)heard) != 0)
        heard = NULL;

    /* Creation is answered by an event, which gives the group's id; the lines the library logs
       meanwhile come before it. */
    sonvekSetLoggingOutputOverride(onLogLine);
    printf("call sonvekCreateGroup %d\n", sonvekCreateGroup(group));
    fflush(stdout);
    answered = waitFor(&g_createAnswered, 10000);
    sonvekSetLoggingOutputOverride(NULL);
    if (!answered || g_groupId[0] == 0)
        groupRefusal(groupFile, answered);
    else
    {
        printf("call sonvekJoinGroup %d\n", sonvekJoinGroup(g_groupId));
        if (!waitFor(&g_connected, 20000))
            fprintf(stderr, "group '%s' did not connect within 20 s\n", g_groupId);
        else if (send != NULL)
            talk(send);
    }

    end = (seconds >= 0) ? time(NULL) + seconds : 0;
    while (!g_quit && (end == 0 || time(NULL) < end))
    {
        struct pollfd in = {0, POLLIN, 0};
        if (poll(&in, 1, 200) == 1 && (in.revents & (POLLIN | POLLHUP)))
        {
            if (fgets(line, sizeof line, stdin) == NULL)
            {
                if (end == 0) break;   /* input closed and no time set: nothing more will come */
                sleepMs(200);
                continue;
            }
            line[strcspn(line, "\r\n")] = 0;
            if (strcmp(line, "quit") == 0) break;
            if (strncmp(line, "send ", 5) == 0) talk(line + 5);
            else if (line[0] != 0) fprintf(stderr, "commands: send FILE, quit\n");
        }
    }

    if (g_groupId[0] != 0)
        printf("call sonvekLeaveGroup %d\n", sonvekLeaveGroup(g_groupId));
    g_hearing = 0;
    if (heard != NULL)
        pthread_join(hearer, NULL);
    sonvekStop();
    sonvekShutdown();
    free(policy);
    free(group);
    return 0;
}
