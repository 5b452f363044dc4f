/* A plain C host of the bridge service library that ends its process with exit(0) while the engine
 * runs, as a host written without the library's rules in mind may: it sees only the public C headers.
 *
 *   exit_host <where> <policy-file> <identity-file> <temp-dir>
 *
 * where:
 *   started             exit(0) inside the engine-started callback
 *   stopped             sonvekStop(), then exit(0) inside the engine-stopped callback
 *   stopped-in-shutdown sonvekShutdown(), then exit(0) inside the engine-stopped callback it raises
 *   main                exit(0) on the main thread once the engine has started
 *   log-hook            exit(0) inside the log hook, on a line the host logs once the engine has started
 *   tick                exit(0) inside the host's timer tick
 *   network-device      exit(0) inside a receive of an application network device that a joined group
 *                       uses, on the engine's reader thread for that device
 *   shutdown            with a group joined, a thread of the host calls sonvekShutdown(); 3 ms later the
 *                       main thread calls exit(0)
 *   shutdown-marshalled as shutdown, but every callback (events and the log hook) posts itself to the
 *                       main thread and waits until the main thread has run it, as a host built on a
 *                       user-interface toolkit does; the main thread runs them until its exit(0), and
 *                       none after it
 *
 * Each line it writes on stderr begins with "exit_host:"; "exit_host: exit at <ms>" gives the
 * monotonic clock as it calls exit(). The exit itself gives status 0; 2 means bad arguments or files,
 * 1 a call that answered otherwise than expected, 3 that no exit came in time.
 */
#define _POSIX_C_SOURCE 200809L

#include "SonvekInterface.h"
#include "host_files.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define EXIT_GROUP_ID "{5b8f2c1e-7a4d-4e6b-9c3a-2d1f0e9b8a7c}"
static const char* EXIT_GROUP =
    "{\"id\":\"" EXIT_GROUP_ID "\",\"type\":1,\"name\":\"exit group\","
    "\"appTransport\":{\"enabled\":true,\"id\":\"exit-radio\"},\"txAudio\":{\"encoder\":1},\"audio\":{\"enabled\":false},"
    "\"rx\":{\"address\":\"239.42.42.42\",\"port\":42042},\"tx\":{\"address\":\"239.42.42.42\",\"port\":42042}}";

#define SHUTDOWN_GROUP_ID "{7c2e4a9b-1f3d-4b6e-8a5c-9d0e1f2a3b4c}"
static const char* SHUTDOWN_GROUP =
    "{\"id\":\"" SHUTDOWN_GROUP_ID "\",\"type\":1,\"name\":\"shutdown group\",\"txAudio\":{\"encoder\":1},"
    "\"audio\":{\"enabled\":false},"
    "\"rx\":{\"address\":\"239.42.42.46\",\"port\":42046},\"tx\":{\"address\":\"239.42.42.46\",\"port\":42046}}";

static const char* g_where = "";
static atomic_int g_started;
static atomic_int g_joined;
static atomic_int g_shutdownCalled;

/* The main thread's mailbox of a host that runs its callbacks there: one callback at a time (they all
 * come from the library's one notification thread), posted and waited for. */
static int g_marshalled;
static pthread_mutex_t g_mailLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_mailChanged = PTHREAD_COND_INITIALIZER;
static const char* g_mailPosted; /* the callback's name while posted, NULL once run */

/* On the library's thread: hands the callback to the main thread and waits until it has run it. */
static void runOnMainThread(const char* name)
{
    if (!g_marshalled)
    {
        return;
    }
    pthread_mutex_lock(&g_mailLock);
    g_mailPosted = name;
    pthread_cond_broadcast(&g_mailChanged);
    while (g_mailPosted != NULL)
    {
        pthread_cond_wait(&g_mailChanged, &g_mailLock);
    }
    pthread_mutex_unlock(&g_mailLock);
}

/* On the main thread: runs what is posted until the clock reaches the deadline. */
static void runPostedUntil(long long deadlineMs)
{
    while (monotonicMs() < deadlineMs)
    {
        pthread_mutex_lock(&g_mailLock);
        if (g_mailPosted != NULL)
        {
            g_mailPosted = NULL;
            pthread_cond_broadcast(&g_mailChanged);
        }
        pthread_mutex_unlock(&g_mailLock);
        sleepMs(1);
    }
}

static void on_joined(const char* id, const char* x)
{
    (void)x;
    runOnMainThread("joined");
    if (strcmp(id, SHUTDOWN_GROUP_ID) == 0)
    {
        atomic_store(&g_joined, 1);
    }
}

static void on_group_event(const char* id, const char* x)
{
    (void)id;
    (void)x;
    runOnMainThread("group event");
}

static void* shutdownThread(void* arg)
{
    (void)arg;
    atomic_store(&g_shutdownCalled, 1);
    sonvekShutdown();
    return NULL;
}

static void on_started(const char* x)
{
    (void)x;
    runOnMainThread("started");
    atomic_store(&g_started, 1);
    if (strcmp(g_where, "started") == 0)
    {
        fprintf(stderr, "exit_host: exit in the started event\n");
        exit(0);
    }
}

static void on_log(int level, const char* tag, const char* message)
{
    (void)level;
    (void)tag;
    runOnMainThread("log");
    if (strcmp(g_where, "log-hook") == 0 && strstr(message, "exit_host: the line to exit on") != NULL)
    {
        fprintf(stderr, "exit_host: exit in the log hook\n");
        exit(0);
    }
}

static void on_tick(uint32_t tickType, uint64_t tickCount)
{
    (void)tickCount;
    if (tickType == 2 && strcmp(g_where, "tick") == 0)
    {
        fprintf(stderr, "exit_host: exit in the timer tick\n");
        exit(0);
    }
}

/* Starts, stops and sends as a device would; the first receive ends the process. */
static int on_network_device(int16_t deviceId, SonvekNetworkDeviceCtlOp_t op, const char* jsonMetaData, uintptr_t p1,
                             uintptr_t p2, uintptr_t p3, uintptr_t p4, uintptr_t p5)
{
    (void)deviceId;
    (void)jsonMetaData;
    (void)p1;
    (void)p2;
    (void)p3;
    (void)p4;
    (void)p5;
    if (op == enetRecv)
    {
        fprintf(stderr, "exit_host: exit in the network device's receive\n");
        exit(0);
    }
    return SONVEK_NETWORK_DEVICE_RESULT_OK;
}

static void on_stopped(const char* x)
{
    (void)x;
    runOnMainThread("stopped");
    if (strncmp(g_where, "stopped", 7) == 0)
    {
        fprintf(stderr, "exit_host: exit in the stopped event\n");
        exit(0);
    }
}

static int expect(const char* what, int rc, int wanted)
{
    fprintf(stderr, "exit_host: %s -> %d\n", what, rc);
    return rc == wanted ? 0 : 1;
}

int main(int argc, char** argv)
{
    SonvekEvents_t events;
    char* policy;
    char* identity;
    int waited;

    if (argc != 5)
    {
        fprintf(stderr, "exit_host: usage: exit_host started|stopped|stopped-in-shutdown|main|log-hook|tick|"
                        "network-device|shutdown|shutdown-marshalled <policy-file> <identity-file> <temp-dir>\n");
        return 2;
    }
    g_where = argv[1];
    g_marshalled = strcmp(g_where, "shutdown-marshalled") == 0;
    policy = readFile(argv[2]);
    identity = readFile(argv[3]);
    if (policy == NULL || identity == NULL)
    {
        fprintf(stderr, "exit_host: cannot read the policy or the identity\n");
        return 2;
    }

    memset(&events, 0, sizeof events);
    events.PFN_SONVEK_ENGINE_STARTED = on_started;
    events.PFN_SONVEK_ENGINE_STOPPED = on_stopped;
    events.PFN_SONVEK_GROUP_JOINED = on_joined;
    events.PFN_SONVEK_GROUP_CREATED = on_group_event;
    events.PFN_SONVEK_GROUP_CONNECTED = on_group_event;
    events.PFN_SONVEK_GROUP_DISCONNECTED = on_group_event;
    events.PFN_SONVEK_GROUP_LEFT = on_group_event;
    events.PFN_SONVEK_GROUP_DELETED = on_group_event;
    if (expect("register", sonvekRegisterEventCallbacks(&events), SONVEK_RESULT_OK) != 0 ||
        ((strcmp(g_where, "log-hook") == 0 || g_marshalled) &&
         expect("log hook", sonvekSetLoggingOutputOverride(on_log), SONVEK_RESULT_OK) != 0) ||
        expect("initialize", sonvekInitialize(policy, identity, argv[4]), SONVEK_RESULT_OK) != 0 ||
        expect("start", sonvekStart(), SONVEK_RESULT_OK) != 0)
    {
        return 1;
    }
    if (strcmp(g_where, "network-device") == 0)
    {
        /* The group's datagrams go through the host's device instead of a socket. */
        if (sonvekNetworkDeviceRegister("{\"name\":\"exit-radio\"}", on_network_device) <= 0 ||
            expect("create", sonvekCreateGroup(EXIT_GROUP), SONVEK_RESULT_OK) != 0 ||
            expect("join", sonvekJoinGroup(EXIT_GROUP_ID), SONVEK_RESULT_OK) != 0)
        {
            return 1;
        }
    }
    if (strncmp(g_where, "shutdown", 8) == 0)
    {
        pthread_t shutting;
        long long exitAt;
        if (expect("create", sonvekCreateGroup(SHUTDOWN_GROUP), SONVEK_RESULT_OK) != 0 ||
            expect("join", sonvekJoinGroup(SHUTDOWN_GROUP_ID), SONVEK_RESULT_OK) != 0)
        {
            return 1;
        }
        for (waited = 0; !atomic_load(&g_joined) && waited < 30000; waited += 10)
        {
            runPostedUntil(monotonicMs() + 10);
        }
        if (!atomic_load(&g_joined))
        {
            fprintf(stderr, "exit_host: the group was not joined\n");
            return 3;
        }
        /* A round of housekeeping, its callbacks run. */
        runPostedUntil(monotonicMs() + 300);
        if (pthread_create(&shutting, NULL, shutdownThread, NULL) != 0)
        {
            return 1;
        }
        /* The process ends without joining it. */
        pthread_detach(shutting);
        while (!atomic_load(&g_shutdownCalled))
        {
            runPostedUntil(monotonicMs() + 1);
        }
        runPostedUntil(monotonicMs() + 3);
        exitAt = monotonicMs();
        fprintf(stderr, "exit_host: exit 3 ms into the shutdown\nexit_host: exit at %lld\n", exitAt);
        exit(0);
    }
    for (waited = 0; !atomic_load(&g_started) && waited < 30000; waited += 10)
    {
        sleepMs(10);
    }
    /* Housekeeping runs a round or two before the process ends. */
    sleepMs(300);

    if (strcmp(g_where, "log-hook") == 0)
    {
        /* Warnings reach the hook whatever the level the test runs at. */
        expect("log", sonvekLogMsg(2, "exit_host", "exit_host: the line to exit on"), SONVEK_RESULT_OK);
    }
    if (strcmp(g_where, "tick") == 0 &&
        expect("timer", sonvekRegisterForHighResolutionTimerNative(20, on_tick), SONVEK_RESULT_OK) != 0)
    {
        return 1;
    }
    if (strcmp(g_where, "main") == 0)
    {
        fprintf(stderr, "exit_host: exit on the main thread\n");
        exit(0);
    }
    if (strcmp(g_where, "stopped") == 0 && expect("stop", sonvekStop(), SONVEK_RESULT_OK) != 0)
    {
        return 1;
    }
    if (strcmp(g_where, "stopped-in-shutdown") == 0)
    {
        /* The exit comes inside this call, from the stopped event it raises. */
        sonvekShutdown();
        fprintf(stderr, "exit_host: the shutdown returned before the exit\n");
        return 1;
    }
    sleepMs(30000);
    fprintf(stderr, "exit_host: no exit came\n");
    return 3;
}
