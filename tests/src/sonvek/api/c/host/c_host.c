/* A plain C host of the bridge service library: it sees only the public C headers. It registers a
 * recorder for every callback, writing one JSON line per call to the events file:
 *   {"event":"<callback>","args":[...],"thread":<tid>,"overlapped":<another callback was running>,
 *    "ms":<the host's CLOCK_MONOTONIC in ms>}
 *
 * Two modes:
 *   c_host <policy-file> <identity-file> <temp-dir> <events-out-file>
 *       drives the engine through start/stop cycles and a second initialisation, with a few group
 *       calls in the first;
 *   c_host --steps <policy-file> <identity-file> <temp-dir> <events-out-file> <steps-file>
 *       initialises and starts the engine, runs the steps of the file one per line, then stops and
 *       shuts it down. It exits 0 when every call answered as expected and every wait was met.
 *
 * The step language (one step a line; blank lines and lines starting with '#' are skipped; an
 * unknown step is a failure, and the first failure ends the run):
 *   Groups and transmission
 *     create <group-json-file>              creates a group from the document in the file
 *     join <id> / leave <id>                joins or leaves the group
 *     begin <id> <advanced-params-file>     begins an advanced transmission with those parameters
 *     end <id>                              ends the transmission
 *     sleep <ms>                            pauses the steps
 *     wait <event> <id> <count> <ms>        waits until the events file holds at least <count> lines
 *                                           of that event for that group
 *   Bridges
 *     bridge_create <bridge-json-file>      creates a bridge; the call must answer OK (the outcome
 *                                           arrives as "bridge_created" or "bridge_create_failed")
 *   Payloads
 *     send_blob|send_rtp|send_raw <id> <bytes> <json> <expected>
 *                                           hands the bytes and the JSON text to the send call and
 *                                           expects that answer; <bytes> is "hex:<digits>" ("hex:"
 *                                           alone is 0 bytes) or a file name; <json> is a file name
 *                                           or "-" for a null text
 *     send_handler|send_unhandler <id> <pt> <expected>
 *                                           registers or unregisters an RTP payload handler
 *     send_health <id>                      asks for the health report: its event follows every call
 *                                           made before it
 *     send_record_bytes                     from then on writes the bytes of every received blob,
 *                                           RTP payload and raw datagram as a line
 *                                           {"event":"received_bytes","args":[id, event, hex]}
 *   Presence
 *     presence_mark <file>                  creates the file: the driving test's cue that the steps
 *                                           before it are done
 *     presence_await <file> <ms>            waits until the file exists: the test's cue to go on
 *     presence_rx_mute|presence_rx_unmute|presence_tx_mute|presence_tx_unmute <id>
 *     presence_descriptor <id> <descriptor-json-file> <force>
 *                                           "-" as the id names every presence group; force 1
 *                                           announces at once
 *     presence_heap <file>                  from then on writes the process's live heap (bytes the
 *                                           allocator has handed out and not had back) every 100 ms
 *                                           to the file, as "<ms> <bytes>", until the engine stops
 *   Voice (application audio devices, one engine of a voice test)
 *     speaker <expected-id> <out.wav>       registers an application speaker (16 kHz stereo), which
 *                                           must get that id, and reads it at real pace into a mono
 *                                           WAVE
 *     mic <expected-id> <in.wav> <group-id> registers an application microphone, which must get that
 *                                           id, feeds it at real pace from the 16-bit stereo WAVE
 *                                           once the group transmits, then ends the transmission
 *                                           The readers and feeders end, and the WAVE is completed,
 *                                           after the last step.
 *   Logging
 *     log_to <file> <level>                 from then on writes every engine log line of that level
 *                                           (0 fatal .. 4 debug) or below to the file, as
 *                                           "<level> <tag> <message>", one line each
 *   Timelines and statistics
 *     documents                             from then on also writes each timeline event, timeline
 *                                           report, groomed and statistics document whole, as
 *                                           {"event":"document","args":[id, event, text]}, before
 *                                           its event line
 *     stats <id>                            asks for the group's statistics report
 *     timeline_query <id> <json-file>       queries the group's timeline
 *     timeline_query_until <id> <json-file> <count> <ms>
 *                                           queries again until a report holds at least <count>
 *                                           events, or fails after <ms>
 *     timeline_add <id> <json-file> <bytes> adds an application timeline event with those bytes
 *                                           ("hex:<digits>" or a file name, as for send_blob)
 *   Platform services (what a host's own service browser would report)
 *     service_discovered <id> <info-json-file>
 *                                           hands the engine a service found by the platform: the
 *                                           file holds its service document
 *     service_undiscovered <id>             tells the engine that service has gone
 *   Measurement (the speed scenarios)
 *     onsets <threshold> / cpu_mark <label> stamps of sound onsets and of the engine's CPU time,
 *                                           described at their block
 * Group, bridge, payload and presence calls must answer OK unless the step names <expected>.
 */
#define _DEFAULT_SOURCE

#include "SonvekAudioDevice.h"
#include "SonvekConstants.h"
#include "SonvekInterface.h"
#include "host_files.h"
#include "SonvekNetworkDevice.h"

#include <pthread.h>
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <malloc.h>
#endif
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static FILE* g_out = NULL;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static volatile int g_inside = 0;
static char g_quoted[3][400];

/* s as a JSON string into o, which holds room bytes (at least 9); a text that does not fit is cut. */
static char* quote_into(char* o, size_t room, const char* s)
{
    size_t n = 0;
    o[n++] = '"';
    for (; *s != 0 && n < room - 8; s++)
    {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\')
        {
            o[n++] = '\\';
            o[n++] = (char)c;
        }
        else if (c < 0x20)
        {
            n += (size_t)sprintf(o + n, "\\u%04x", c);
        }
        else
        {
            o[n++] = (char)c;
        }
    }
    o[n++] = '"';
    o[n] = 0;
    return o;
}

/* A text as a JSON string (NULL as null), cut to fit the line. */
static const char* q(const char* s, int slot)
{
    return (s == NULL) ? "null" : quote_into(g_quoted[slot], sizeof(g_quoted[slot]), s);
}

static void noteVoiceEvent(const char* event);
static void record_document(const char* event, const char* id, const char* text);

/* The host's CLOCK_MONOTONIC in ms, which every event line carries. */
static long long host_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
static void record_received_bytes(const char* event, const char* id, const uint8_t* pb, size_t cb);
/* The measurement steps' onset stamps of the microphone's and the speaker's blocks. */
enum { ONSET_MIC = 0, ONSET_SPEAKER = 1 };
static void onset_scan(int side, const int16_t* block, int n, const struct timespec* at);

static void emit(const char* event, const char* args)
{
    int overlapped = __sync_fetch_and_add(&g_inside, 1) != 0;
    noteVoiceEvent(event);
    pthread_mutex_lock(&g_lock);
    fprintf(g_out, "{\"event\":\"%s\",\"args\":%s,\"thread\":%ld,\"overlapped\":%s,\"ms\":%lld}\n", event, args,
            (long)syscall(SYS_gettid), overlapped ? "true" : "false", host_ms());
    fflush(g_out);
    pthread_mutex_unlock(&g_lock);
    __sync_fetch_and_sub(&g_inside, 1);
}

static void cb_engine_started(const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s]", q(x, 0)); emit("engine_started", a); }
static void cb_engine_stopped(const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s]", q(x, 0)); emit("engine_stopped", a); }
static void cb_kx_pausing_connection_attempt(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("kx_pausing_connection_attempt", a); }
static void cb_kx_connecting(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("kx_connecting", a); }
static void cb_kx_connected(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("kx_connected", a); }
static void cb_kx_disconnected(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("kx_disconnected", a); }
static void cb_kx_roundtrip_report(const char* id, uint32_t n1, uint32_t n2, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%lu,%lu,%s]", q(id, 0), (unsigned long)n1, (unsigned long)n2, q(x, 1)); emit("kx_roundtrip_report", a); }
static void cb_group_created(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_created", a); }
static void cb_group_create_failed(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_create_failed", a); }
static void cb_group_deleted(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_deleted", a); }
static void cb_group_connected(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_connected", a); }
static void cb_group_connect_failed(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_connect_failed", a); }
static void cb_group_disconnected(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_disconnected", a); }
static void cb_group_joined(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_joined", a); }
static void cb_group_join_failed(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_join_failed", a); }
static void cb_group_left(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_left", a); }
static void cb_group_member_count_changed(const char* id, size_t n, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%lu,%s]", q(id, 0), (unsigned long)n, q(x, 1)); emit("group_member_count_changed", a); }
static void cb_group_node_discovered(const char* id, const char* j, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s,%s]", q(id, 0), q(j, 1), q(x, 2)); emit("group_node_discovered", a); }
static void cb_group_node_rediscovered(const char* id, const char* j, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s,%s]", q(id, 0), q(j, 1), q(x, 2)); emit("group_node_rediscovered", a); }
static void cb_group_node_undiscovered(const char* id, const char* j, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s,%s]", q(id, 0), q(j, 1), q(x, 2)); emit("group_node_undiscovered", a); }
static void cb_group_rx_started(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_rx_started", a); }
static void cb_group_rx_ended(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_rx_ended", a); }
static void cb_group_rx_speakers_changed(const char* id, const char* j, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s,%s]", q(id, 0), q(j, 1), q(x, 2)); emit("group_rx_speakers_changed", a); }
static void cb_group_rx_muted(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_rx_muted", a); }
static void cb_group_rx_unmuted(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_rx_unmuted", a); }
static void cb_group_tx_started(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_tx_started", a); }
static void cb_group_tx_ended(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_tx_ended", a); }
static void cb_group_tx_failed(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_tx_failed", a); }
static void cb_group_tx_usurped_by_priority(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_tx_usurped_by_priority", a); }
static void cb_group_max_tx_time_exceeded(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_max_tx_time_exceeded", a); }
static void cb_group_tx_muted(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_tx_muted", a); }
static void cb_group_tx_unmuted(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_tx_unmuted", a); }
static void cb_group_asset_discovered(const char* id, const char* j, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s,%s]", q(id, 0), q(j, 1), q(x, 2)); emit("group_asset_discovered", a); }
static void cb_group_asset_rediscovered(const char* id, const char* j, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s,%s]", q(id, 0), q(j, 1), q(x, 2)); emit("group_asset_rediscovered", a); }
static void cb_group_asset_undiscovered(const char* id, const char* j, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s,%s]", q(id, 0), q(j, 1), q(x, 2)); emit("group_asset_undiscovered", a); }
static void cb_group_blob_sent(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_blob_sent", a); }
static void cb_group_blob_send_failed(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_blob_send_failed", a); }
static void cb_group_blob_received(const char* id, const char* j, const uint8_t* pb, size_t cb, const char* x) { char a[1024]; record_received_bytes("group_blob_received", id, pb, cb); snprintf(a, sizeof a, "[%s,%s,%lu,%s]", q(id, 0), q(j, 1), (unsigned long)cb, q(x, 2)); emit("group_blob_received", a); }
static void cb_group_rtp_sent(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_rtp_sent", a); }
static void cb_group_rtp_send_failed(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_rtp_send_failed", a); }
static void cb_group_rtp_received(const char* id, const char* j, const uint8_t* pb, size_t cb, const char* x) { char a[1024]; record_received_bytes("group_rtp_received", id, pb, cb); snprintf(a, sizeof a, "[%s,%s,%lu,%s]", q(id, 0), q(j, 1), (unsigned long)cb, q(x, 2)); emit("group_rtp_received", a); }
static void cb_group_raw_sent(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_raw_sent", a); }
static void cb_group_raw_send_failed(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_raw_send_failed", a); }
static void cb_group_raw_received(const char* id, const uint8_t* pb, size_t cb, const char* x) { char a[1024]; record_received_bytes("group_raw_received", id, pb, cb); snprintf(a, sizeof a, "[%s,%lu,%s]", q(id, 0), (unsigned long)cb, q(x, 1)); emit("group_raw_received", a); }
static void cb_group_timeline_event_started(const char* id, const char* j, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s,%s]", q(id, 0), q(j, 1), q(x, 2)); record_document("group_timeline_event_started", id, j); emit("group_timeline_event_started", a); }
static void cb_group_timeline_event_updated(const char* id, const char* j, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s,%s]", q(id, 0), q(j, 1), q(x, 2)); record_document("group_timeline_event_updated", id, j); emit("group_timeline_event_updated", a); }
static void cb_group_timeline_event_ended(const char* id, const char* j, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s,%s]", q(id, 0), q(j, 1), q(x, 2)); record_document("group_timeline_event_ended", id, j); emit("group_timeline_event_ended", a); }
/* The "count" of the newest timeline report and how many reports have come: the steps that query
 * until a row shows read them. */
static atomic_long g_timelineReports = 0;
static atomic_long g_timelineReportCount = -1;
static void note_timeline_report(const char* j)
{
    const char* c = j != NULL ? strstr(j, "\"count\":") : NULL;
    atomic_store(&g_timelineReportCount, c != NULL ? strtol(c + 8, NULL, 10) : -1);
    atomic_fetch_add(&g_timelineReports, 1);
}
static void cb_group_timeline_report(const char* id, const char* j, const char* x) { char a[1024]; note_timeline_report(j); snprintf(a, sizeof a, "[%s,%s,%s]", q(id, 0), q(j, 1), q(x, 2)); record_document("group_timeline_report", id, j); emit("group_timeline_report", a); }
static void cb_group_timeline_report_failed(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_timeline_report_failed", a); }
static void cb_group_timeline_groomed(const char* id, const char* j, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s,%s]", q(id, 0), q(j, 1), q(x, 2)); record_document("group_timeline_groomed", id, j); emit("group_timeline_groomed", a); }
static void cb_group_health_report(const char* id, const char* j, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s,%s]", q(id, 0), q(j, 1), q(x, 2)); emit("group_health_report", a); }
static void cb_group_health_report_failed(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_health_report_failed", a); }
static void cb_bridge_created(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("bridge_created", a); }
static void cb_bridge_create_failed(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("bridge_create_failed", a); }
static void cb_bridge_deleted(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("bridge_deleted", a); }
static void cb_group_stats_report(const char* id, const char* j, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s,%s]", q(id, 0), q(j, 1), q(x, 2)); record_document("group_stats_report", id, j); emit("group_stats_report", a); }
static void cb_group_stats_report_failed(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_stats_report_failed", a); }
static void cb_group_rx_volume_changed(const char* id, int16_t n1, int16_t n2, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%d,%d,%s]", q(id, 0), (int)n1, (int)n2, q(x, 1)); emit("group_rx_volume_changed", a); }
static void cb_group_rx_dtmf(const char* id, const char* j, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s,%s]", q(id, 0), q(j, 1), q(x, 2)); emit("group_rx_dtmf", a); }
static void cb_engine_audio_devices_refreshed(const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s]", q(x, 0)); emit("engine_audio_devices_refreshed", a); }
static void cb_group_reconfigured(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_reconfigured", a); }
static void cb_group_reconfiguration_failed(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("group_reconfiguration_failed", a); }
static void cb_audio_recording_started(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("audio_recording_started", a); }
static void cb_audio_recording_failed(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("audio_recording_failed", a); }
static void cb_audio_recording_ended(const char* id, const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s,%s]", q(id, 0), q(x, 1)); emit("audio_recording_ended", a); }
static void cb_engine_group_by_group_pcm_power_level_report(const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s]", q(x, 0)); emit("engine_group_by_group_pcm_power_level_report", a); }
static void cb_engine_audio_device_event(const char* x) { char a[1024]; snprintf(a, sizeof a, "[%s]", q(x, 0)); emit("engine_audio_device_event", a); }

static int check(const char* what, int rc)
{
    fprintf(stderr, "c_host: %s -> %d\n", what, rc);
    return rc;
}

/* Voice steps: an application speaker read into a WAVE file and a microphone fed from one, both at
 * real pace. */

#define VOICE_RATE 16000
#define VOICE_CHANNELS 2
#define VOICE_BLOCK (320 * VOICE_CHANNELS) /* 20 ms */

typedef struct
{
    int16_t id;
    atomic_int instance; /* 0 until the engine has started an instance */
} AppDevice;

static AppDevice g_speaker = {0, 0};
static AppDevice g_mic = {0, 0};
/* Atomic: the device callbacks, the event callbacks and the voice threads share them. */
static atomic_int g_txStarted = 0;
static atomic_int g_done = 0;
static char g_groupId[128];
static char g_speakerWav[512];
static char g_micWav[512];
static pthread_t g_speakerThread;
static pthread_t g_micThread;

static void noteVoiceEvent(const char* event)
{
    if (strcmp(event, "group_tx_started") == 0)
    {
        g_txStarted = 1;
    }
}

static int audioCtl(int16_t deviceId, int16_t instanceId, SonvekAudioDeviceCtlOp_t op, uintptr_t param)
{
    AppDevice* d = deviceId == g_speaker.id ? &g_speaker : (deviceId == g_mic.id ? &g_mic : NULL);
    (void)param;
    if (d == NULL)
    {
        return SONVEK_AUDIO_DEVICE_GENERAL_ERROR;
    }
    switch (op)
    {
        case eadCreateInstance:
            return 1;
        case eadStart:
        case eadResume:
        case eadRestart:
            d->instance = instanceId;
            return SONVEK_AUDIO_DEVICE_RESULT_OK;
        case eadStop:
        case eadPause:
        case eadDestroyInstance:
            d->instance = 0;
            return SONVEK_AUDIO_DEVICE_RESULT_OK;
        default:
            return SONVEK_AUDIO_DEVICE_RESULT_OK;
    }
}

static int16_t registerDevice(int direction, const char* name)
{
    char descriptor[256];
    snprintf(descriptor, sizeof descriptor,
             "{\"samplingRate\":%d,\"channels\":%d,\"direction\":%d,\"isDefault\":false,\"name\":\"%s\"}", VOICE_RATE,
             VOICE_CHANNELS, direction, name);
    return sonvekAudioDeviceRegister(descriptor, audioCtl);
}

/* Real pace: the next 20 ms boundary after the previous one. */
static void waitNextBlock(struct timespec* due)
{
    due->tv_nsec += 20000000L;
    if (due->tv_nsec >= 1000000000L)
    {
        due->tv_nsec -= 1000000000L;
        due->tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, due, NULL);
}

static void putLe(unsigned char* p, uint32_t v, int n)
{
    int i;
    for (i = 0; i < n; i++)
    {
        p[i] = (unsigned char)(v >> (8 * i));
    }
}

static void writeWaveHeader(FILE* f, uint32_t dataBytes)
{
    unsigned char h[44];
    memcpy(h, "RIFF", 4);
    putLe(h + 4, 36 + dataBytes, 4);
    memcpy(h + 8, "WAVEfmt ", 8);
    putLe(h + 16, 16, 4);
    putLe(h + 20, 1, 2);
    putLe(h + 22, 1, 2);
    putLe(h + 24, VOICE_RATE, 4);
    putLe(h + 28, VOICE_RATE * 2, 4);
    putLe(h + 32, 2, 2);
    putLe(h + 34, 16, 2);
    memcpy(h + 36, "data", 4);
    putLe(h + 40, dataBytes, 4);
    fseek(f, 0, SEEK_SET);
    fwrite(h, 1, sizeof h, f);
}

static void* speakerReader(void* arg)
{
    FILE* f = fopen((const char*)arg, "wb");
    uint32_t bytes = 0;
    struct timespec due;
    int16_t block[VOICE_BLOCK];
    if (f == NULL)
    {
        return NULL;
    }
    writeWaveHeader(f, 0);
    clock_gettime(CLOCK_MONOTONIC, &due);
    while (!g_done)
    {
        int instance = g_speaker.instance;
        if (instance != 0)
        {
            struct timespec at;
            int16_t n;
            int i;
            clock_gettime(CLOCK_MONOTONIC, &at);
            n = sonvekAudioDeviceReadBuffer(g_speaker.id, (int16_t)instance, block, VOICE_BLOCK);
            onset_scan(ONSET_SPEAKER, block, n, &at);
            /* The file holds the mix of the two channels. */
            for (i = 0; i + 1 < n; i += 2)
            {
                block[i / 2] = (int16_t)((block[i] + block[i + 1]) / 2);
            }
            if (n > 1)
            {
                bytes += (uint32_t)fwrite(block, 2, (size_t)n / 2, f) * 2;
            }
        }
        waitNextBlock(&due);
    }
    writeWaveHeader(f, bytes);
    fclose(f);
    return NULL;
}

/* The samples of a 16-bit WAVE file's data chunk, or NULL. */
static int16_t* readWaveSamples(const char* fn, size_t* count)
{
    FILE* f = fopen(fn, "rb");
    unsigned char h[12];
    int16_t* samples = NULL;
    *count = 0;
    if (f == NULL)
    {
        return NULL;
    }
    if (fread(h, 1, 12, f) == 12 && memcmp(h, "RIFF", 4) == 0 && memcmp(h + 8, "WAVE", 4) == 0)
    {
        unsigned char c[8];
        while (fread(c, 1, 8, f) == 8)
        {
            uint32_t size = (uint32_t)c[4] | ((uint32_t)c[5] << 8) | ((uint32_t)c[6] << 16) | ((uint32_t)c[7] << 24);
            if (memcmp(c, "data", 4) == 0)
            {
                samples = (int16_t*)malloc(size + 2);
                if (samples != NULL)
                {
                    *count = fread(samples, 2, size / 2, f);
                }
                break;
            }
            fseek(f, (long)(size + (size & 1)), SEEK_CUR);
        }
    }
    fclose(f);
    return samples;
}

static void* micFeeder(void* arg)
{
    size_t count = 0;
    size_t at = 0;
    int16_t* samples = readWaveSamples((const char*)arg, &count);
    struct timespec due;
    while (!g_done && !g_txStarted)
    {
        usleep(5000);
    }
    clock_gettime(CLOCK_MONOTONIC, &due);
    while (!g_done && samples != NULL && at + VOICE_BLOCK <= count)
    {
        int instance = g_mic.instance;
        struct timespec handed;
        clock_gettime(CLOCK_MONOTONIC, &handed);
        if (instance != 0 &&
            sonvekAudioDeviceWriteBuffer(g_mic.id, (int16_t)instance, samples + at, VOICE_BLOCK) == SONVEK_AUDIO_DEVICE_RESULT_OK)
        {
            onset_scan(ONSET_MIC, samples + at, VOICE_BLOCK, &handed);
            at += VOICE_BLOCK;
        }
        waitNextBlock(&due);
    }
    if (!g_done)
    {
        check("end tx after the microphone's file", sonvekEndGroupTx(g_groupId));
    }
    free(samples);
    return NULL;
}

/* 1 when the line is a voice step (counting a failure of it), 0 when it is not one. */
static int voice_step(const char* line, int* failures)
{
    int expected = 0;
    char wav[512] = "";
    char id[128] = "";
    if (sscanf(line, "speaker %d %511s", &expected, wav) == 2 && g_speaker.id == 0)
    {
        g_speaker.id = registerDevice(2, "host speaker");
        memcpy(g_speakerWav, wav, sizeof g_speakerWav);
        if (check(line, g_speaker.id) != expected || pthread_create(&g_speakerThread, NULL, speakerReader, g_speakerWav) != 0)
        {
            g_speaker.id = -1;
            (*failures)++;
        }
        return 1;
    }
    if (sscanf(line, "mic %d %511s %127s", &expected, wav, id) == 3 && g_mic.id == 0)
    {
        g_mic.id = registerDevice(1, "host microphone");
        memcpy(g_micWav, wav, sizeof g_micWav);
        memcpy(g_groupId, id, sizeof g_groupId);
        if (check(line, g_mic.id) != expected || pthread_create(&g_micThread, NULL, micFeeder, g_micWav) != 0)
        {
            g_mic.id = -1;
            (*failures)++;
        }
        return 1;
    }
    return 0;
}

static void voice_steps_end(void)
{
    g_done = 1;
    if (g_speaker.id > 0)
    {
        pthread_join(g_speakerThread, NULL);
    }
    if (g_mic.id > 0)
    {
        pthread_join(g_micThread, NULL);
    }
}

/* Measurement steps, for the speed scenarios that drive this host:
 *   onsets <threshold>   from then on writes, each time the samples the microphone is fed or the
 *                        speaker is read rise to the threshold (absolute, any channel) after at least
 *                        100 ms below it, {"event":"audio_onset","args":["mic"|"speaker",<us>]}: the
 *                        CLOCK_MONOTONIC time in microseconds of the write or read call that carried
 *                        the block, plus the onset sample's place in the block. The namespaces of one
 *                        machine share that clock, so two hosts' stamps compare.
 *   cpu_mark <label>     writes {"event":"host_cpu","args":[label,<us>]}: the CPU time in
 *                        microseconds the process has used, less the step runner's own thread, which
 *                        only polls; what is left is the engine's threads and the audio feeders. */
#define ONSET_QUIET_FRAMES (VOICE_RATE / 10)

typedef struct
{
    long quietFrames; /* touched by one audio thread only */
} OnsetState;

static atomic_int g_onsetThreshold = 0; /* 0: no onsets are written */
static OnsetState g_onsets[2] = {{ONSET_QUIET_FRAMES}, {ONSET_QUIET_FRAMES}};
static const char* const g_onsetSides[2] = {"mic", "speaker"};

static long long timespec_us(const struct timespec* t)
{
    return (long long)t->tv_sec * 1000000 + t->tv_nsec / 1000;
}

static void onset_scan(int side, const int16_t* block, int n, const struct timespec* at)
{
    OnsetState* s = &g_onsets[side];
    int channels = VOICE_CHANNELS;
    int threshold = g_onsetThreshold;
    int i;
    int c;
    if (threshold <= 0)
    {
        return;
    }
    for (i = 0; i + channels <= n; i += channels)
    {
        int loud = 0;
        for (c = 0; c < channels; c++)
        {
            loud |= abs(block[i + c]) >= threshold;
        }
        if (!loud)
        {
            s->quietFrames++;
            continue;
        }
        if (s->quietFrames >= ONSET_QUIET_FRAMES)
        {
            char a[128];
            snprintf(a, sizeof a, "[\"%s\",%lld]", g_onsetSides[side],
                     timespec_us(at) + (long long)(i / channels) * 1000000 / VOICE_RATE);
            emit("audio_onset", a);
        }
        s->quietFrames = 0;
    }
}

static int measure_step(const char* line, int* failures)
{
    char label[128] = "";
    int threshold = 0;
    if (sscanf(line, "onsets %d", &threshold) == 1)
    {
        *failures += threshold <= 0;
        g_onsetThreshold = threshold;
        return 1;
    }
    if (sscanf(line, "cpu_mark %127s", label) == 1)
    {
        struct timespec process;
        struct timespec runner;
        char quoted[sizeof label + 8];
        char a[256];
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &process);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &runner);
        snprintf(a, sizeof a, "[%s,%lld]", quote_into(quoted, sizeof quoted, label),
                 timespec_us(&process) - timespec_us(&runner));
        emit("host_cpu", a);
        return 1;
    }
    return 0;
}

/* Bridge steps: "bridge_create <bridge-json-file>". */
static int bridge_step(const char* line, int* failures)
{
    char fn[512] = "";
    char* text;
    if (sscanf(line, "bridge_create %511s", fn) != 1)
    {
        return 0;
    }
    text = readFile(fn);
    *failures += text == NULL || check(line, sonvekCreateBridge(text)) != SONVEK_RESULT_OK;
    free(text);
    return 1;
}

/* Payload steps: the send calls, RTP payload handlers, health reports and the received bytes. */
static atomic_int g_recordReceivedBytes = 0;

static void record_received_bytes(const char* event, const char* id, const uint8_t* pb, size_t cb)
{
    char* args;
    size_t i;
    size_t n;
    if (!g_recordReceivedBytes)
    {
        return;
    }
    args = (char*)malloc(2 * cb + 1024);
    if (args == NULL)
    {
        return;
    }
    n = (size_t)sprintf(args, "[%s,\"%s\",\"", q(id, 0), event);
    for (i = 0; i < cb && pb != NULL; i++)
    {
        n += (size_t)sprintf(args + n, "%02x", pb[i]);
    }
    strcpy(args + n, "\"]");
    emit("received_bytes", args);
    free(args);
}

/* The bytes of a step: hex text after "hex:", else a file's content. NULL when unreadable. */
static uint8_t* step_bytes(const char* spec, size_t* size)
{
    uint8_t* out;
    *size = 0;
    if (strncmp(spec, "hex:", 4) == 0)
    {
        const char* h = spec + 4;
        size_t len = strlen(h);
        size_t i;
        unsigned v;
        out = (uint8_t*)malloc(len / 2 + 1);
        for (i = 0; out != NULL && i + 1 < len; i += 2)
        {
            if (sscanf(h + i, "%2x", &v) != 1)
            {
                free(out);
                return NULL;
            }
            out[(*size)++] = (uint8_t)v;
        }
        return out;
    }
    else
    {
        FILE* f = fopen(spec, "rb");
        long n;
        if (f == NULL)
        {
            return NULL;
        }
        fseek(f, 0, SEEK_END);
        n = ftell(f);
        fseek(f, 0, SEEK_SET);
        out = (uint8_t*)malloc((size_t)n + 1);
        if (out != NULL && fread(out, 1, (size_t)n, f) == (size_t)n)
        {
            *size = (size_t)n;
        }
        else
        {
            free(out);
            out = NULL;
        }
        fclose(f);
        return out;
    }
}

/* 1 when the line is one of these steps (counting a failure of it), 0 when it is not one. */
static int payload_step(const char* line, int* failures)
{
    char call[32] = "";
    char id[128] = "";
    char bytesSpec[4096] = "";
    char jsonSpec[512] = "";
    int expected = 0;
    unsigned pt = 0;
    if (sscanf(line, "send_%31s", call) != 1)
    {
        return 0;
    }
    if (strcmp(call, "record_bytes") == 0)
    {
        g_recordReceivedBytes = 1;
        return 1;
    }
    if (sscanf(line, "send_health %127s", id) == 1)
    {
        *failures += check(line, sonvekQueryGroupHealth(id)) != SONVEK_RESULT_OK;
        return 1;
    }
    if (sscanf(line, "send_handler %127s %u %d", id, &pt, &expected) == 3)
    {
        *failures += check(line, sonvekRegisterGroupRtpHandler(id, (uint16_t)pt)) != expected;
        return 1;
    }
    if (sscanf(line, "send_unhandler %127s %u %d", id, &pt, &expected) == 3)
    {
        *failures += check(line, sonvekUnregisterGroupRtpHandler(id, (uint16_t)pt)) != expected;
        return 1;
    }
    if (sscanf(line, "send_%31s %127s %4095s %511s %d", call, id, bytesSpec, jsonSpec, &expected) == 5)
    {
        size_t size = 0;
        uint8_t* bytes = step_bytes(bytesSpec, &size);
        char* json = strcmp(jsonSpec, "-") == 0 ? NULL : readFile(jsonSpec);
        int rc = 0;
        if (bytes == NULL || (json == NULL && strcmp(jsonSpec, "-") != 0))
        {
            fprintf(stderr, "c_host: cannot read the bytes or the JSON of %s", line);
            (*failures)++;
        }
        else if (strcmp(call, "blob") == 0)
        {
            rc = sonvekSendGroupBlob(id, bytes, size, json);
        }
        else if (strcmp(call, "rtp") == 0)
        {
            rc = sonvekSendGroupRtp(id, bytes, size, json);
        }
        else if (strcmp(call, "raw") == 0)
        {
            rc = sonvekSendGroupRaw(id, bytes, size, json);
        }
        else
        {
            rc = expected + 1;
        }
        /* The call copied the bytes: wiping them now must not change what is sent. */
        if (bytes != NULL)
        {
            memset(bytes, 0xEE, size);
        }
        *failures += bytes != NULL && check(line, rc) != expected;
        free(bytes);
        free(json);
        return 1;
    }
    return 0;
}

/* The live heap: the sanitizer's count in a sanitizer build (its own allocator), glibc's otherwise. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
size_t __sanitizer_get_current_allocated_bytes(void);
#endif
static size_t live_heap(void)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

static atomic_int g_heapSampling = 0;
static pthread_t g_heapSampler;

static void* heap_sampler(void* arg)
{
    FILE* f = (FILE*)arg;
    while (atomic_load(&g_heapSampling))
    {
        fprintf(f, "%lld %zu\n", host_ms(), live_heap());
        fflush(f);
        usleep(100000);
    }
    fclose(f);
    return NULL;
}

static void presence_steps_end(void)
{
    if (atomic_exchange(&g_heapSampling, 0))
    {
        pthread_join(g_heapSampler, NULL);
    }
}

/* Presence steps: marks and awaits that pace the driving test, mutes, descriptor updates and the
 * heap samples of the flood tests. */
static int presence_step(const char* line, int* failures)
{
    char a[512] = "";
    char b[512] = "";
    long n = 0;
    if (sscanf(line, "presence_mark %511s", a) == 1)
    {
        FILE* f = fopen(a, "w");
        *failures += f == NULL;
        if (f != NULL)
        {
            fclose(f);
        }
        return 1;
    }
    if (sscanf(line, "presence_await %511s %ld", a, &n) == 2)
    {
        long waited = 0;
        while (access(a, F_OK) != 0 && waited < n)
        {
            usleep(10000);
            waited += 10;
        }
        if (access(a, F_OK) != 0)
        {
            fprintf(stderr, "c_host: timed out on %s", line);
            (*failures)++;
        }
        return 1;
    }
    if (sscanf(line, "presence_heap %511s", a) == 1)
    {
        FILE* f = atomic_load(&g_heapSampling) ? NULL : fopen(a, "w");
        *failures += f == NULL;
        if (f != NULL)
        {
            atomic_store(&g_heapSampling, 1);
            if (pthread_create(&g_heapSampler, NULL, heap_sampler, f) != 0)
            {
                atomic_store(&g_heapSampling, 0);
                fclose(f);
                (*failures)++;
            }
        }
        return 1;
    }
    if (sscanf(line, "presence_rx_mute %511s", a) == 1)
    {
        *failures += check(line, sonvekMuteGroupRx(a)) != SONVEK_RESULT_OK;
        return 1;
    }
    if (sscanf(line, "presence_rx_unmute %511s", a) == 1)
    {
        *failures += check(line, sonvekUnmuteGroupRx(a)) != SONVEK_RESULT_OK;
        return 1;
    }
    if (sscanf(line, "presence_tx_mute %511s", a) == 1)
    {
        *failures += check(line, sonvekMuteGroupTx(a)) != SONVEK_RESULT_OK;
        return 1;
    }
    if (sscanf(line, "presence_tx_unmute %511s", a) == 1)
    {
        *failures += check(line, sonvekUnmuteGroupTx(a)) != SONVEK_RESULT_OK;
        return 1;
    }
    if (sscanf(line, "presence_descriptor %511s %511s %ld", a, b, &n) == 3)
    {
        char* text = readFile(b);
        *failures += text == NULL ||
                     check(line, sonvekUpdatePresenceDescriptor(strcmp(a, "-") == 0 ? "" : a, text, (int)n)) != SONVEK_RESULT_OK;
        free(text);
        return 1;
    }
    return 0;
}

/* Logging steps: the engine's log lines, which the hook may get on any thread, go to a file. */
static FILE* g_log = NULL;
static pthread_mutex_t g_logLock = PTHREAD_MUTEX_INITIALIZER;

static void log_hook(int level, const char* tag, const char* message)
{
    pthread_mutex_lock(&g_logLock);
    if (g_log != NULL)
    {
        fprintf(g_log, "%d %s %s\n", level, tag != NULL ? tag : "", message != NULL ? message : "");
        fflush(g_log);
    }
    pthread_mutex_unlock(&g_logLock);
}

static int log_step(const char* line, int* failures)
{
    char a[512] = "";
    long level = 0;
    if (sscanf(line, "log_to %511s %ld", a, &level) == 2)
    {
        pthread_mutex_lock(&g_logLock);
        if (g_log == NULL)
        {
            g_log = fopen(a, "w");
        }
        pthread_mutex_unlock(&g_logLock);
        *failures += g_log == NULL || check(line, sonvekSetLoggingOutputOverride(log_hook)) != SONVEK_RESULT_OK ||
                     check(line, sonvekSetLogLevel((int)level)) != SONVEK_RESULT_OK;
        return 1;
    }
    return 0;
}

/* Lines written after the engine has gone are dropped. */
static void log_steps_end(void)
{
    pthread_mutex_lock(&g_logLock);
    if (g_log != NULL)
    {
        fclose(g_log);
        g_log = NULL;
    }
    pthread_mutex_unlock(&g_logLock);
}

/* Timeline and statistics steps. Their reports are documents longer than an event line holds: from
 * "documents" on, each is also written whole, before its event line, as
 *   {"event":"document","args":[id, event, text],...} */
static atomic_int g_recordDocuments = 0;

static void record_document(const char* event, const char* id, const char* text)
{
    size_t cap;
    char* o;
    if (!g_recordDocuments || text == NULL)
    {
        return;
    }
    /* Room for every character escaped, so the whole text fits. */
    cap = strlen(text) * 6 + 9;
    o = (char*)malloc(cap);
    if (o == NULL)
    {
        return;
    }
    quote_into(o, cap, text);
    pthread_mutex_lock(&g_lock);
    fprintf(g_out, "{\"event\":\"document\",\"args\":[%s,\"%s\",%s],\"thread\":%ld,\"overlapped\":false,\"ms\":%lld}\n",
            q(id, 0), event, o, (long)syscall(SYS_gettid), host_ms());
    fflush(g_out);
    pthread_mutex_unlock(&g_lock);
    free(o);
}

static void steps_sleep_ms(long ms);

static int timeline_step(const char* line, int* failures)
{
    char id[128] = "";
    char a[512] = "";
    char b[4096] = "";
    char* text;
    long count = 0;
    long ms = 0;
    if (strncmp(line, "documents", 9) == 0 && (line[9] == '\n' || line[9] == 0))
    {
        g_recordDocuments = 1;
        return 1;
    }
    if (sscanf(line, "stats %127s", id) == 1)
    {
        *failures += check(line, sonvekQueryGroupStats(id)) != SONVEK_RESULT_OK;
        return 1;
    }
    if (sscanf(line, "timeline_query_until %127s %511s %ld %ld", id, a, &count, &ms) == 4)
    {
        /* A row is written on the engine's i/o queue after its event has ended: the query is asked
         * again until it shows. */
        long waited = 0;
        int shown = 0;
        text = readFile(a);
        while (text != NULL && !shown && waited <= ms)
        {
            long before = atomic_load(&g_timelineReports);
            if (check(line, sonvekQueryGroupTimeline(id, text)) != SONVEK_RESULT_OK)
                break;
            while (atomic_load(&g_timelineReports) == before && waited <= ms)
            {
                steps_sleep_ms(10);
                waited += 10;
            }
            shown = atomic_load(&g_timelineReports) != before && atomic_load(&g_timelineReportCount) >= count;
            if (!shown)
            {
                steps_sleep_ms(100);
                waited += 100;
            }
        }
        if (!shown)
            fprintf(stderr, "c_host: timed out on %s", line);
        *failures += !shown;
        free(text);
        return 1;
    }
    if (sscanf(line, "timeline_query %127s %511s", id, a) == 2)
    {
        text = readFile(a);
        *failures += text == NULL || check(line, sonvekQueryGroupTimeline(id, text)) != SONVEK_RESULT_OK;
        free(text);
        return 1;
    }
    if (sscanf(line, "timeline_add %127s %511s %4095s", id, a, b) == 3)
    {
        size_t size = 0;
        uint8_t* bytes = step_bytes(b, &size);
        text = readFile(a);
        *failures += text == NULL || bytes == NULL ||
                     check(line, sonvekAddGroupTimelineEvent(id, text, bytes, size)) != SONVEK_RESULT_OK;
        free(text);
        free(bytes);
        return 1;
    }
    return 0;
}

/* Platform service steps: the host's own service browser, as a host on a platform with mDNS would
 * run one, reports what it found and what went. */
static int service_step(const char* line, int* failures)
{
    char id[256] = "";
    char a[512] = "";
    if (sscanf(line, "service_discovered %255s %511s", id, a) == 2)
    {
        char* text = readFile(a);
        *failures += text == NULL || check(line, sonvekPlatformServiceDiscovered(id, text)) != SONVEK_RESULT_OK;
        free(text);
        return 1;
    }
    if (sscanf(line, "service_undiscovered %255s", id) == 1)
    {
        *failures += check(line, sonvekPlatformServiceUndiscovered(id)) != SONVEK_RESULT_OK;
        return 1;
    }
    return 0;
}

/* The --steps mode: the step language at the top of the file. */

/* Lines of that event for that group in the events file. */
static size_t steps_count_events(const char* fn, const char* event, const char* id)
{
    char want[512];
    char line[8192];
    size_t n = 0;
    FILE* f = fopen(fn, "r");
    if (f == NULL)
    {
        return 0;
    }
    snprintf(want, sizeof want, "{\"event\":\"%s\",\"args\":[\"%s\"", event, id);
    while (fgets(line, sizeof line, f) != NULL)
    {
        n += strncmp(line, want, strlen(want)) == 0;
    }
    fclose(f);
    return n;
}

static void steps_sleep_ms(long ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}

static int run_steps(const char* policy, const char* identity, const char* tempDir, const char* eventsFile,
                     const char* stepsFile)
{
    FILE* steps = fopen(stepsFile, "r");
    char line[1024];
    int failures = 0;
    if (steps == NULL)
    {
        fprintf(stderr, "c_host: cannot read the steps\n");
        return 2;
    }
    failures += check("initialize", sonvekInitialize(policy, identity, tempDir)) != SONVEK_RESULT_OK;
    failures += check("start", sonvekStart()) != SONVEK_RESULT_OK;
    while (failures == 0 && fgets(line, sizeof line, steps) != NULL)
    {
        char a[512] = "";
        char b[512] = "";
        long count = 0;
        long ms = 0;
        char* text;
        if (sscanf(line, "create %511s", a) == 1)
        {
            text = readFile(a);
            failures += text == NULL || check(line, sonvekCreateGroup(text)) != SONVEK_RESULT_OK;
            free(text);
        }
        else if (sscanf(line, "join %511s", a) == 1)
        {
            failures += check(line, sonvekJoinGroup(a)) != SONVEK_RESULT_OK;
        }
        else if (sscanf(line, "leave %511s", a) == 1)
        {
            failures += check(line, sonvekLeaveGroup(a)) != SONVEK_RESULT_OK;
        }
        else if (sscanf(line, "begin %511s %511s", a, b) == 2)
        {
            text = readFile(b);
            failures += text == NULL || check(line, sonvekBeginGroupTxAdvanced(a, text)) != SONVEK_RESULT_OK;
            free(text);
        }
        else if (sscanf(line, "end %511s", a) == 1)
        {
            failures += check(line, sonvekEndGroupTx(a)) != SONVEK_RESULT_OK;
        }
        else if (sscanf(line, "sleep %ld", &ms) == 1)
        {
            steps_sleep_ms(ms);
        }
        else if (sscanf(line, "wait %511s %511s %ld %ld", a, b, &count, &ms) == 4)
        {
            long waited = 0;
            while (steps_count_events(eventsFile, a, b) < (size_t)count && waited < ms)
            {
                steps_sleep_ms(10);
                waited += 10;
            }
            if (steps_count_events(eventsFile, a, b) < (size_t)count)
            {
                fprintf(stderr, "c_host: timed out on %s", line);
                failures++;
            }
        }
        else if (bridge_step(line, &failures)) { }
        else if (payload_step(line, &failures)) { }
        else if (presence_step(line, &failures)) { }
        else if (log_step(line, &failures)) { }
        else if (timeline_step(line, &failures)) { }
        else if (service_step(line, &failures)) { }
        else if (measure_step(line, &failures)) { }
        else if (voice_step(line, &failures))
        {
        }
        else if (line[0] != '\n' && line[0] != '#')
        {
            fprintf(stderr, "c_host: unknown step %s", line);
            failures++;
        }
    }
    voice_steps_end();
    presence_steps_end();
    fclose(steps);
    failures += check("stop", sonvekStop()) != SONVEK_RESULT_OK;
    failures += check("shutdown", sonvekShutdown()) != SONVEK_RESULT_OK;
    log_steps_end();
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv)
{
    SonvekEvents_t events = {
        cb_engine_started,
        cb_engine_stopped,
        cb_kx_pausing_connection_attempt,
        cb_kx_connecting,
        cb_kx_connected,
        cb_kx_disconnected,
        cb_kx_roundtrip_report,
        cb_group_created,
        cb_group_create_failed,
        cb_group_deleted,
        cb_group_connected,
        cb_group_connect_failed,
        cb_group_disconnected,
        cb_group_joined,
        cb_group_join_failed,
        cb_group_left,
        cb_group_member_count_changed,
        cb_group_node_discovered,
        cb_group_node_rediscovered,
        cb_group_node_undiscovered,
        cb_group_rx_started,
        cb_group_rx_ended,
        cb_group_rx_speakers_changed,
        cb_group_rx_muted,
        cb_group_rx_unmuted,
        cb_group_tx_started,
        cb_group_tx_ended,
        cb_group_tx_failed,
        cb_group_tx_usurped_by_priority,
        cb_group_max_tx_time_exceeded,
        cb_group_tx_muted,
        cb_group_tx_unmuted,
        cb_group_asset_discovered,
        cb_group_asset_rediscovered,
        cb_group_asset_undiscovered,
        cb_group_blob_sent,
        cb_group_blob_send_failed,
        cb_group_blob_received,
        cb_group_rtp_sent,
        cb_group_rtp_send_failed,
        cb_group_rtp_received,
        cb_group_raw_sent,
        cb_group_raw_send_failed,
        cb_group_raw_received,
        cb_group_timeline_event_started,
        cb_group_timeline_event_updated,
        cb_group_timeline_event_ended,
        cb_group_timeline_report,
        cb_group_timeline_report_failed,
        cb_group_timeline_groomed,
        cb_group_health_report,
        cb_group_health_report_failed,
        cb_bridge_created,
        cb_bridge_create_failed,
        cb_bridge_deleted,
        cb_group_stats_report,
        cb_group_stats_report_failed,
        cb_group_rx_volume_changed,
        cb_group_rx_dtmf,
        cb_engine_audio_devices_refreshed,
        cb_group_reconfigured,
        cb_group_reconfiguration_failed,
        cb_audio_recording_started,
        cb_audio_recording_failed,
        cb_audio_recording_ended,
        cb_engine_group_by_group_pcm_power_level_report,
        cb_engine_audio_device_event,
    };
    char* policy;
    char* identity;
    int failures = 0;
    int cycle;

    if (argc == 7 && strcmp(argv[1], "--steps") == 0)
    {
        int rc;
        policy = readFile(argv[2]);
        identity = readFile(argv[3]);
        g_out = fopen(argv[5], "w");
        if (policy == NULL || identity == NULL || g_out == NULL)
        {
            fprintf(stderr, "c_host: cannot read the policy or identity, or write the events\n");
            return 2;
        }
        fprintf(g_out, "{\"event\":\"host\",\"args\":[],\"thread\":%ld,\"overlapped\":false}\n", (long)syscall(SYS_gettid));
        fflush(g_out);
        failures += check("register", sonvekRegisterEventCallbacks(&events)) != SONVEK_RESULT_OK;
        failures += check("log level", sonvekSetLogLevel(SONVEK_LOG_LEVEL_WARNING)) != SONVEK_RESULT_OK;
        rc = failures == 0 ? run_steps(policy, identity, argv[4], argv[5], argv[6]) : 1;
        fclose(g_out);
        free(policy);
        free(identity);
        return rc;
    }
        if (argc != 5)
    {
        fprintf(stderr, "usage: c_host <policy-file> <identity-file> <temp-dir> <events-out-file>\n");
        return 2;
    }
    policy = readFile(argv[1]);
    identity = readFile(argv[2]);
    g_out = fopen(argv[4], "w");
    if (policy == NULL || identity == NULL || g_out == NULL)
    {
        fprintf(stderr, "c_host: cannot read the policy or identity, or write the events\n");
        return 2;
    }
    fprintf(g_out, "{\"event\":\"host\",\"args\":[],\"thread\":%ld,\"overlapped\":false}\n", (long)syscall(SYS_gettid));

    failures += check("register", sonvekRegisterEventCallbacks(&events)) != SONVEK_RESULT_OK;
    failures += check("log level", sonvekSetLogLevel(SONVEK_LOG_LEVEL_WARNING)) != SONVEK_RESULT_OK;
    failures += check("join before initialize", sonvekJoinGroup("c-host-group")) != SONVEK_RESULT_NOT_INITIALIZED;
    for (cycle = 0; cycle < 2; cycle++)
    {
        failures += check("initialize", sonvekInitialize(policy, identity, argv[3])) != SONVEK_RESULT_OK;
        failures += check("start", sonvekStart()) != SONVEK_RESULT_OK;
        failures += check("stop", sonvekStop()) != SONVEK_RESULT_OK;
        if (cycle == 0)
        {
            /* Group calls while stopped are refused; once started, text that is not JSON is refused at
             * once and a begin on an unknown group is answered by a failure callback. */
            failures += check("begin tx while stopped", sonvekBeginGroupTx("c-host-group", 300, 65537u)) != SONVEK_RESULT_NOT_STARTED;
            failures += check("start", sonvekStart()) != SONVEK_RESULT_OK;
            failures += check("advanced begin, broken text", sonvekBeginGroupTxAdvanced("c-host-group", "{broken")) != SONVEK_RESULT_GENERAL_FAILURE;
            failures += check("begin tx, unknown group", sonvekBeginGroupTx("c-host-group", 300, 65537u)) != SONVEK_RESULT_OK;
            failures += check("stop", sonvekStop()) != SONVEK_RESULT_OK;
            failures += check("start", sonvekStart()) != SONVEK_RESULT_OK;
            failures += check("stop", sonvekStop()) != SONVEK_RESULT_OK;
        }
        failures += check("shutdown", sonvekShutdown()) != SONVEK_RESULT_OK;
    }
    fclose(g_out);
    free(policy);
    free(identity);
    return failures == 0 ? 0 : 1;
}
