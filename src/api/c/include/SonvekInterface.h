#pragma once

/**
 * The C interface of the Sonvek engine as the bridge service library exports it: result codes, the
 * application's callback table and the exported calls. Plain C99; include SonvekConstants.h for the
 * log levels and platform change names.
 *
 * Every callback runs on the library's one notification thread, never on a thread of the caller.
 * Texts and byte buffers handed to a callback are valid only until it returns; an extra JSON text is
 * the empty text when the event carries none, never NULL.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SONVEK_API __attribute__((visibility("default")))
#else
#define SONVEK_API
#endif

/** Result codes of the exported calls. There is no -7. */
#define SONVEK_RESULT_OK                                    0
#define SONVEK_RESULT_INVALID_PARAMETERS                    -1
#define SONVEK_RESULT_NOT_INITIALIZED                       -2
#define SONVEK_RESULT_ALREADY_INITIALIZED                   -3
#define SONVEK_RESULT_GENERAL_FAILURE                       -4
#define SONVEK_RESULT_NOT_STARTED                           -5
#define SONVEK_RESULT_ALREADY_STARTED                       -6
#define SONVEK_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED   -8
#define SONVEK_RESULT_HIGH_RES_TIMER_ALREADY_EXISTS         -9

/**
 * Callback types, named after the field of SonvekEvents_t that holds them. Events about a group,
 * bridge or relay link carry its id first.
 */
typedef void (*PFN_SONVEK_ENGINE_STARTED)(const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_ENGINE_STOPPED)(const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_KX_PAUSING_CONNECTION_ATTEMPT)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_KX_CONNECTING)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_KX_CONNECTED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_KX_DISCONNECTED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_KX_ROUNDTRIP_REPORT)(const char* pszId, uint32_t n1, uint32_t n2, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_CREATED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_CREATE_FAILED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_DELETED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_CONNECTED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_CONNECT_FAILED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_DISCONNECTED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_JOINED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_JOIN_FAILED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_LEFT)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_MEMBER_COUNT_CHANGED)(const char* pszId, size_t count, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_NODE_DISCOVERED)(const char* pszId, const char* pszJson, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_NODE_REDISCOVERED)(const char* pszId, const char* pszJson, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_NODE_UNDISCOVERED)(const char* pszId, const char* pszJson, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_RX_STARTED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_RX_ENDED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_RX_SPEAKERS_CHANGED)(const char* pszId, const char* pszJson, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_RX_MUTED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_RX_UNMUTED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_TX_STARTED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_TX_ENDED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_TX_FAILED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_TX_USURPED_BY_PRIORITY)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_MAX_TX_TIME_EXCEEDED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_TX_MUTED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_TX_UNMUTED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_ASSET_DISCOVERED)(const char* pszId, const char* pszJson, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_ASSET_REDISCOVERED)(const char* pszId, const char* pszJson, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_ASSET_UNDISCOVERED)(const char* pszId, const char* pszJson, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_BLOB_SENT)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_BLOB_SEND_FAILED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_BLOB_RECEIVED)(const char* pszId, const char* pszJson, const uint8_t* pb, size_t cb, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_RTP_SENT)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_RTP_SEND_FAILED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_RTP_RECEIVED)(const char* pszId, const char* pszJson, const uint8_t* pb, size_t cb, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_RAW_SENT)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_RAW_SEND_FAILED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_RAW_RECEIVED)(const char* pszId, const uint8_t* pb, size_t cb, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_TIMELINE_EVENT_STARTED)(const char* pszId, const char* pszJson, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_TIMELINE_EVENT_UPDATED)(const char* pszId, const char* pszJson, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_TIMELINE_EVENT_ENDED)(const char* pszId, const char* pszJson, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_TIMELINE_REPORT)(const char* pszId, const char* pszJson, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_TIMELINE_REPORT_FAILED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_TIMELINE_GROOMED)(const char* pszId, const char* pszJson, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_HEALTH_REPORT)(const char* pszId, const char* pszJson, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_HEALTH_REPORT_FAILED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_BRIDGE_CREATED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_BRIDGE_CREATE_FAILED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_BRIDGE_DELETED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_STATS_REPORT)(const char* pszId, const char* pszJson, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_STATS_REPORT_FAILED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_RX_VOLUME_CHANGED)(const char* pszId, int16_t n1, int16_t n2, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_RX_DTMF)(const char* pszId, const char* pszJson, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_ENGINE_AUDIO_DEVICES_REFRESHED)(const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_RECONFIGURED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_GROUP_RECONFIGURATION_FAILED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_AUDIO_RECORDING_STARTED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_AUDIO_RECORDING_FAILED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_AUDIO_RECORDING_ENDED)(const char* pszId, const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_ENGINE_GROUP_BY_GROUP_PCM_POWER_LEVEL_REPORT)(const char* pszEventExtraJson);
typedef void (*PFN_SONVEK_ENGINE_AUDIO_DEVICE_EVENT)(const char* pszEventExtraJson);

/*
 * Each field of the callback table bears the name of its own type. C++ forbids a member whose
 * name changes the meaning of the type written before it, so there the type is named from the
 * global scope; the names and the layout are the same in both languages.
 */
#ifdef __cplusplus
#define SONVEK_CALLBACK_FIELD(name) ::name name
#else
#define SONVEK_CALLBACK_FIELD(name) name name
#endif

/** The application's callback table; fields are filled by position. A NULL field drops its event. */
typedef struct _SonvekEvents_t
{
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_ENGINE_STARTED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_ENGINE_STOPPED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_KX_PAUSING_CONNECTION_ATTEMPT);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_KX_CONNECTING);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_KX_CONNECTED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_KX_DISCONNECTED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_KX_ROUNDTRIP_REPORT);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_CREATED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_CREATE_FAILED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_DELETED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_CONNECTED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_CONNECT_FAILED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_DISCONNECTED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_JOINED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_JOIN_FAILED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_LEFT);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_MEMBER_COUNT_CHANGED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_NODE_DISCOVERED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_NODE_REDISCOVERED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_NODE_UNDISCOVERED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_RX_STARTED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_RX_ENDED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_RX_SPEAKERS_CHANGED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_RX_MUTED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_RX_UNMUTED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_TX_STARTED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_TX_ENDED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_TX_FAILED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_TX_USURPED_BY_PRIORITY);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_MAX_TX_TIME_EXCEEDED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_TX_MUTED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_TX_UNMUTED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_ASSET_DISCOVERED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_ASSET_REDISCOVERED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_ASSET_UNDISCOVERED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_BLOB_SENT);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_BLOB_SEND_FAILED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_BLOB_RECEIVED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_RTP_SENT);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_RTP_SEND_FAILED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_RTP_RECEIVED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_RAW_SENT);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_RAW_SEND_FAILED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_RAW_RECEIVED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_TIMELINE_EVENT_STARTED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_TIMELINE_EVENT_UPDATED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_TIMELINE_EVENT_ENDED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_TIMELINE_REPORT);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_TIMELINE_REPORT_FAILED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_TIMELINE_GROOMED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_HEALTH_REPORT);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_HEALTH_REPORT_FAILED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_BRIDGE_CREATED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_BRIDGE_CREATE_FAILED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_BRIDGE_DELETED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_STATS_REPORT);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_STATS_REPORT_FAILED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_RX_VOLUME_CHANGED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_RX_DTMF);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_ENGINE_AUDIO_DEVICES_REFRESHED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_RECONFIGURED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_GROUP_RECONFIGURATION_FAILED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_AUDIO_RECORDING_STARTED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_AUDIO_RECORDING_FAILED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_AUDIO_RECORDING_ENDED);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_ENGINE_GROUP_BY_GROUP_PCM_POWER_LEVEL_REPORT);
    SONVEK_CALLBACK_FIELD(PFN_SONVEK_ENGINE_AUDIO_DEVICE_EVENT);
} SonvekEvents_t;

/** The host's log hook: level (0 fatal .. 4 debug), module tag, the whole formatted line. */
typedef void (*PFN_SONVEK_LOG_HOOK)(int level, const char* tag, const char* message);

/* ---- logging ---------------------------------------------------------------------------------- */
SONVEK_API int sonvekSetLoggingOutputOverride(const PFN_SONVEK_LOG_HOOK pfnHook);
SONVEK_API int sonvekSetLogLevel(int int1);
SONVEK_API int sonvekSetLogTagExtension(const char* str1);
SONVEK_API int sonvekEnableSyslog(int int1);
SONVEK_API int sonvekLogMsg(int int1, const char* str1, const char* str2);
/** The library's logger object, for native code of the same process; opaque to C. */
#ifdef __cplusplus
class ILogger;
#else
typedef struct ILogger ILogger;
#endif
SONVEK_API ILogger* sonvekGetLoggerNative(void);

/* ---- life of the engine ----------------------------------------------------------------------- */
SONVEK_API int sonvekRegisterEventCallbacks(const SonvekEvents_t* pEvents);
SONVEK_API int sonvekEnableNotifications(int int1);
/*
 * The four life calls run one at a time: made at once on several threads, each waits for the one
 * before it and then answers as it would after that call (a second sonvekInitialize answers
 * SONVEK_RESULT_ALREADY_INITIALIZED; a sonvekInitialize made while a shutdown runs, say from a thread
 * that the engine-stopped callback woke, waits for the shutdown and creates a new engine). They wait
 * for the library's own threads, so they are made on threads of the host: called from an event
 * callback, the log hook, an audio device or timer callback (which the engine makes from its queue),
 * or a network device callback (which the engine makes from the device's reader or sending threads),
 * each answers SONVEK_RESULT_GENERAL_FAILURE at once and does nothing; hand the call to a thread of the
 * host instead.
 *
 * A callback that hands a life call to a thread of the host and waits for its answer holds up a
 * shutdown that waits for that callback. So while a shutdown waits for an event callback, the log
 * hook, the timer tick, or an audio or network device callback that has not returned in time (that
 * has been waiting for something longer than its time-out and a fifth of a second, or running two
 * seconds longer still), the life calls waiting for that shutdown, and those made meanwhile, answer
 * SONVEK_RESULT_NOT_INITIALIZED at once, with a warning in the log, and the shutdown goes on once the
 * callback returns. That answer does not mean the engine is gone: the callback still running, and
 * what the shutdown still delivers, may come after it.
 *
 * Other calls made while a shutdown runs are either finished before it deletes the engine or answer
 * SONVEK_RESULT_NOT_INITIALIZED.
 *
 * Every way a host ends the engine or unloads the library, and what it may rely on:
 *
 * - sonvekShutdown() on a thread of the host: see its @return below. Two at once on two threads: the
 *   second waits for the first, and both return once the engine is gone, after the last callback.
 * - A thread of the host that the engine-stopped callback wakes may call sonvekInitialize() at once:
 *   the call waits for the shutdown and then makes a new engine.
 * - exit() on a thread of the host: the library's own exit handler, registered as the library loads,
 *   runs after every exit handler the host registers later and after the destructors of the host's
 *   static objects, so a host's own clean-up at exit (an atexit() handler, a static guard's
 *   destructor) still finds its engine and may stop and shut it down as at any other time. Then, in
 *   the process that initialized the engine and on the exiting thread itself (no thread is made for
 *   it: one may not start, at a limit on the host's processes), no callback of the host starts any
 *   more (the host may no longer run them; log lines for the log hook are dropped, never written
 *   elsewhere), and the engine is stopped and shut down before the library's destructors run, a
 *   shutdown in progress on another thread being waited for. Never for what may wait on the exiting
 *   thread: while that stop waits for a callback of the host that has not returned in time (as above:
 *   one that posted itself to the exiting thread and waits for it), the engine is left running and the
 *   process ends around it, within seconds; and never for a life call of the exiting thread itself
 *   (exit() from a signal handler that interrupted it): the engine is left to the process's end.
 * - exit() inside a callback (an event, the log hook, an audio or network device callback, the timer
 *   tick): the engine cannot be stopped there. It runs on, and what its threads use stays in place,
 *   until the process has ended.
 * - A process forked from the one that initialized the engine has none of the engine's threads: there
 *   the life calls answer SONVEK_RESULT_NOT_INITIALIZED at once, and its exit (exit(), a return from
 *   main, exit() after a failed exec) leaves the engine and the library alone. The parent's engine
 *   runs on.
 * - dlclose() on a thread of the host: the library's unload stops the engine and shuts it down first.
 *   A life call in progress on another thread, a shutdown among them, is waited for; the life calls
 *   still waiting for their turn answer SONVEK_RESULT_NOT_INITIALIZED; and the unload ends only once
 *   every life call has returned and its thread has left the library's code (judged from /proc; where
 *   /proc cannot be read, a call counts as gone 20 ms after it returned). A call counts as in progress
 *   from the moment it has counted itself in, its first step. The library can be loaded again
 *   afterwards.
 * - External codec modules: the engine's stop ends their use but leaves their libraries mapped (a later
 *   start takes them up again while the module's file is still the one that was mapped; a file
 *   replaced since, renamed over or overwritten in place, is loaded afresh, the old library closed
 *   first); they are closed when the library itself is unloaded.
 *
 * What cannot be made safe, and so is the host's to avoid:
 * - sonvekShutdown() or dlclose() on a thread that a running callback waits for (a callback posted to
 *   that thread, as a user-interface toolkit posts its work): the shutdown waits for every callback to
 *   return, and that one waits for the shutdown's thread. It never returns.
 * - dlclose() inside a callback, or while another thread is inside any call of the library other than
 *   a life call, or is about to enter one (a dlclose() cannot see a call that has not yet counted
 *   itself in): the library's code goes from under that thread.
 * - Overwriting a codec module's file in place while an engine runs with it: the running module's code
 *   changes under it.
 * - dlclose() while another thread's sonvekInitialize() or sonvekStart() first loads an external codec
 *   module: that load waits for the loader's lock, which dlclose() holds while the unload waits for the
 *   start.
 */
/** Creates the engine and the API's queues: SONVEK_RESULT_OK, or the reason it did not. */
SONVEK_API int sonvekInitialize(const char* enginePolicyConfiguration, const char* userIdentity,
                                const char* tempStoragePath);
/** Starts the engine and waits for it; the started event follows. */
SONVEK_API int sonvekStart(void);
/** Queues the stop and answers at once; the stopped event follows. */
SONVEK_API int sonvekStop(void);
/**
 * Stops the engine when it runs, waits for the stopped state, then deletes the engine and the API's
 * queues; sonvekInitialize may run again afterwards. Made while another shutdown runs, it waits for
 * that one. The list above gives every way a host ends the engine or unloads the library.
 *
 * @return SONVEK_RESULT_OK: the engine and the API's queues are gone, every callback delivered before
 *         has returned and none comes any more (what the callbacks use may be freed).
 *         SONVEK_RESULT_NOT_INITIALIZED: there was no engine to shut down, before sonvekInitialize or
 *         once another shutdown has taken it away (the same then holds); or, at once and without that
 *         guarantee, while another shutdown waits for a callback that has not returned in time, or
 *         in a process forked from the one that initialized (see above).
 *         SONVEK_RESULT_GENERAL_FAILURE: called on one of the library's threads; nothing was done.
 */
SONVEK_API int sonvekShutdown(void);
SONVEK_API int sonvekRefreshAudioDevices(void);
SONVEK_API int sonvekEnableWatchdog(int int1);
SONVEK_API int sonvekPlatformNotifyChanges(const char* jsonChangesArray);

/* ---- devices, platform lists and the application timer ---------------------------------------- */
#include "SonvekAudioDevice.h"
#include "SonvekNetworkDevice.h"

/**
 * The host's timer tick: tick type (1 before the tick, 2 the tick, 3 after the tick) and the tick
 * count. Runs on the engine's own thread and must return quickly.
 */
typedef void (*PFN_SONVEK_HIGH_RES_TIMER_TICK)(uint32_t tickType, uint64_t tickCount);

/** Registers an application audio device; answers its id (above 0) or an audio device result code. */
SONVEK_API int16_t sonvekAudioDeviceRegister(const char* jsonConfiguration, PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl);
SONVEK_API int16_t sonvekAudioDeviceUnregister(int16_t deviceId);
/** Hands captured samples to a microphone instance. */
SONVEK_API int16_t sonvekAudioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* buffer,
                                                size_t samples);
/** Fills buffer from a speaker instance, blocking until the engine's mixer has served it. */
SONVEK_API int16_t sonvekAudioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer,
                                               size_t samples);
SONVEK_API int16_t sonvekNetworkDeviceRegister(const char* jsonConfiguration, PFN_SONVEK_NETWORK_DEVICE_CTL pfnCtl);
SONVEK_API int16_t sonvekNetworkDeviceUnregister(int16_t deviceId);
/** Texts below stay valid until the same thread calls another text-returning function. */
SONVEK_API const char* sonvekGetAudioDevices(void);
SONVEK_API const char* sonvekGetNetworkInterfaceDevices(void);
SONVEK_API const char* sonvekGetHardwareReport(void);
SONVEK_API const char* sonvekGetVersion(void);
/** One application timer at a time; a period of 0 or a NULL callback removes it. */
SONVEK_API int sonvekRegisterForHighResolutionTimerNative(uint32_t durationMs,
                                                          PFN_SONVEK_HIGH_RES_TIMER_TICK pfnDirectCallback);
SONVEK_API int sonvekUnregisterFromHighResolutionTimerNative(void);

/* ---- the library certificate store ------------------------------------------------------------ */
/** Store passwords are hex text (two digits per byte); the PKCS#12 password is plain text. */
SONVEK_API int sonvekCreateCertStore(const char* fileName, const char* passwordHexByteString);
SONVEK_API int sonvekOpenCertStore(const char* fileName, const char* passwordHexByteString);
/** Opens a store from a file image in memory; the store has no file to save to afterwards. */
SONVEK_API int sonvekSetCertStore(const uint8_t* buff, size_t size, const char* passwordHexByteString);
SONVEK_API int sonvekCloseCertStore(void);
SONVEK_API const char* sonvekGetCertStoreDescriptor(void);
SONVEK_API const char* sonvekQueryCertStoreContents(const char* fileName, const char* passwordHexByteString);
SONVEK_API int sonvekSetCertStoreCertificatePem(const char* id, const char* certificatePem, const char* privateKeyPem,
                                               const char* tags);
SONVEK_API int sonvekSetCertStoreCertificateP12(const char* id, uint8_t* data, size_t size, const char* password,
                                               const char* tags);
SONVEK_API int sonvekSetCertStoreCertificateTags(const char* id, const char* tags);
SONVEK_API int sonvekDeleteCertStoreCertificate(const char* id);
SONVEK_API const char* sonvekGetCertStoreCertificatePem(const char* id);
SONVEK_API int sonvekImportCertStoreElementFromCertStore(const char* id, const char* srcId, const char* srcFileName,
                                                         const char* srcPasswordHexByteString, const char* tags);
SONVEK_API const char* sonvekGetCertificateDescriptorFromPem(const char* pem);
SONVEK_API const char* sonvekGetArrayOfCertificateDescriptorsFromPem(const char* pem);
/* ---- cryptography, signatures, signed recordings and missions ---------------------------------- */
/**
 * Encrypts size bytes of src into dst (at least size + 32 bytes) under a password given as hex text
 * (two digits per byte, at least one byte): a random 16-byte IV, then AES-256-CBC with PKCS#7
 * padding under a PBKDF2-HMAC-SHA1 key. Answers the bytes written (16 + 16 * (size / 16 + 1)) or
 * SONVEK_RESULT_GENERAL_FAILURE.
 */
SONVEK_API int sonvekEncrypt(const uint8_t* src, size_t size, uint8_t* dst, const char* passwordHexByteString);
/** The reverse of sonvekEncrypt into dst (at least size bytes): the plaintext length (0 for an empty
 *  one) or SONVEK_RESULT_GENERAL_FAILURE (short input, bad padding, which a wrong password usually
 *  gives, or a bad password text). There is no integrity check. */
SONVEK_API int sonvekDecrypt(const uint8_t* src, size_t size, uint8_t* dst, const char* passwordHexByteString);
/** Takes a FIPS settings document; with "enabled" true loads the FIPS provider from "path" (one
 *  attempt per process). 0, SONVEK_RESULT_INVALID_PARAMETERS or SONVEK_RESULT_GENERAL_FAILURE. */
SONVEK_API int sonvekSetFipsCrypto(const char* str1);
/** 1 when the FIPS provider is active, else 0. */
SONVEK_API int sonvekIsCryptoFipsValidated(void);
/**
 * 0 when the signed WAVE file's signature checks out against the certificate the file carries,
 * else SONVEK_RESULT_GENERAL_FAILURE. A valid signature proves only that the file is unchanged
 * since it was signed with the key of that certificate; the certificate is not checked against any
 * trust store, so it does not say who signed.
 */
SONVEK_API int sonvekVerifyRiff(const char* str1);
/** A JSON description of a WAVE file (channels, sample count, metadata, certificate, signature,
 *  verified); always a document, with "verified" false for a missing or unreadable file. */
SONVEK_API const char* sonvekGetRiffDescriptor(const char* fn);
/** Signs size bytes with the certificate and private key of a security certificate document (PEM or
 *  references to a file or a store element) and answers {"certificate", "signature"} (upper-case
 *  hex of a SHA-256 signature), or the empty text. */
SONVEK_API const char* sonvekGenerateSignature(const uint8_t* block, size_t size, const char* securityCertificateJson);
/** 0 when the document's signature is valid over the block for the PEM certificate it carries,
 *  SONVEK_RESULT_GENERAL_FAILURE when not, SONVEK_RESULT_INVALID_PARAMETERS when the document or its
 *  certificate cannot be read. As with sonvekVerifyRiff, the certificate's key is all that is proven. */
SONVEK_API int sonvekVerifySignature(const uint8_t* block, size_t size, const char* secureSignatureJson);
/** A mission derived from the key phrase and the engine policy's certificate and key, or the empty
 *  text. Needs sonvekInitialize; waits for the calls queued before it. */
SONVEK_API const char* sonvekGenerateMission(const char* keyPhrase, int audioGroupCount, const char* kestrixHost,
                                            const char* missionName);
/** As sonvekGenerateMission, signed by an element of a certificate store file (the element tagged
 *  "-enginedefault" when certStoreElement is empty). */
SONVEK_API const char* sonvekGenerateMissionUsingCertStore(const char* keyPhrase, int audioGroupCount,
                                                          const char* kestrixHost, const char* missionName,
                                                          const char* certStoreFn,
                                                          const char* certStorePasswordHexByteString,
                                                          const char* certStoreElement);

/* ---- groups: membership, transmit and receive ------------------------------------------------- */
/** Every call below is queued: OK means only that the request is on its way; the outcome arrives as
 *  group events. NULL texts are taken as empty texts. */
SONVEK_API int sonvekCreateGroup(const char* str1);
SONVEK_API int sonvekDeleteGroup(const char* str1);
SONVEK_API int sonvekJoinGroup(const char* str1);
SONVEK_API int sonvekLeaveGroup(const char* str1);
SONVEK_API int sonvekReconfigureGroup(const char* id, const char* jsonParams);
/** The group keeps the low 8 bits of the priority and the low 16 bits of the flags. */
SONVEK_API int sonvekBeginGroupTx(const char* str1, int int1, uint32_t uint321);
/** Answers SONVEK_RESULT_GENERAL_FAILURE at once, queueing nothing, when str2 is not a JSON document. */
SONVEK_API int sonvekBeginGroupTxAdvanced(const char* str1, const char* str2);
SONVEK_API int sonvekEndGroupTx(const char* str1);
SONVEK_API int sonvekSetGroupRxTag(const char* str1, uint16_t uint161);
SONVEK_API int sonvekMuteGroupRx(const char* str1);
SONVEK_API int sonvekUnmuteGroupRx(const char* str1);
SONVEK_API int sonvekMuteGroupTx(const char* str1);
SONVEK_API int sonvekUnmuteGroupTx(const char* str1);
SONVEK_API int sonvekSetGroupRxVolume(const char* str1, int int1, int int2);
SONVEK_API int sonvekSetGroupRules(const char* str1, const char* str2);
/** An empty groupId means every presence group; only forceBeacon == 1 announces at once. */
SONVEK_API int sonvekUpdatePresenceDescriptor(const char* groupId, const char* descriptorJson, int forceBeacon);

/* ---- reports: payload, query and power calls ---- */
/** The bytes are copied before the call returns; size 0 answers SONVEK_RESULT_INVALID_PARAMETERS, and
 *  a NULL buffer with a non-zero size answers the same. Sent/failed events follow. */
SONVEK_API int sonvekSendGroupBlob(const char* id, const uint8_t* blob, size_t size, const char* jsonParams);
SONVEK_API int sonvekSendGroupRtp(const char* id, const uint8_t* payload, size_t size, const char* jsonParams);
SONVEK_API int sonvekSendGroupRaw(const char* id, const uint8_t* raw, size_t size, const char* jsonParams);
/** RTP payload types are 0 to 127: any other value answers SONVEK_RESULT_INVALID_PARAMETERS. */
SONVEK_API int sonvekRegisterGroupRtpHandler(const char* str1, uint16_t uint161);
SONVEK_API int sonvekUnregisterGroupRtpHandler(const char* str1, uint16_t uint161);
/** The answers arrive as the group's report (or report failed) events. */
SONVEK_API int sonvekQueryGroupTimeline(const char* str1, const char* str2);
SONVEK_API int sonvekQueryGroupHealth(const char* str1);
SONVEK_API int sonvekQueryGroupStats(const char* str1);
/** While any group is tracked, a power level report of all tracked groups arrives every 100 ms. */
SONVEK_API int sonvekBeginGroupPcmPowerTracking(const char* str1);
SONVEK_API int sonvekEndGroupPcmPowerTracking(const char* str1);
/* ---- reports: end ---- */

/* ---- bridging: bridge, service, timeline-event and recording calls ---- */
/** Every call below is queued and answers SONVEK_RESULT_OK once the request is on its way. NULL texts
 *  are taken as empty texts. All but sonvekSetMissionId need a started engine. */
/** The host's own service discovery found (again) or lost a service; str2 is the service's JSON. */
SONVEK_API int sonvekPlatformServiceDiscovered(const char* str1, const char* str2);
SONVEK_API int sonvekPlatformServiceRediscovered(const char* str1, const char* str2);
SONVEK_API int sonvekPlatformServiceUndiscovered(const char* str1);
/** Needs sonvekInitialize only; the calls queued after it wait until the engine has stored the id. */
SONVEK_API int sonvekSetMissionId(const char* str1);
/** The outcome arrives as PFN_SONVEK_BRIDGE_CREATED or PFN_SONVEK_BRIDGE_CREATE_FAILED. */
SONVEK_API int sonvekCreateBridge(const char* str1);
/** PFN_SONVEK_BRIDGE_DELETED follows for a registered bridge; nothing for another id. */
SONVEK_API int sonvekDeleteBridge(const char* str1);
/** The bytes are copied before the call returns. */
SONVEK_API int sonvekAddGroupTimelineEvent(const char* id, const char* jsonParams, const uint8_t* blobData,
                                           size_t blobSize);
SONVEK_API int sonvekUpdateGroupTimelineEvent(const char* id, const char* jsonParams, const uint8_t* blobData,
                                              size_t blobSize);
SONVEK_API int sonvekDeleteGroupTimelineEvent(const char* id, const char* jsonParams);
/** Records the default audio input to a WAVE file written when the recording is ended. The outcome
 *  arrives as PFN_SONVEK_AUDIO_RECORDING_STARTED, _FAILED and _ENDED when the host set them. */
SONVEK_API int sonvekBeginFileRecording(const char* str1);
SONVEK_API int sonvekEndFileRecording(const char* str1);

#ifdef __cplusplus
}
#endif

