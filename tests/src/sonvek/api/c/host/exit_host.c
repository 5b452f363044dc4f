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
 *   thread-limit        registers its own exit handler before it initializes, then makes threads (that
 *                       wait) until pthread_create fails, as at a limit on its processes, and calls
 *                       exit(1): its handler writes "exit_host: the host's exit handler ran"
 *   host-cleanup        registers its clean-up with atexit() before it initializes, then calls exit(0)
 *                       on the main thread; the clean-up stops the engine, waits up to 10 s for the
 *                       stopped event, shuts it down and writes "exit_host: clean-up: stop <rc>,
 *                       stopped event after <ms> ms, shutdown <rc>" (-1 ms: none came); status 1
 *                       unless each answered as while the process runs
 *   daemon-fd2          a daemon with a log hook: closes its standard streams, opens its data file
 *                       (the sixth argument), which takes descriptor 2, writes "daemon data" into it
 *                       and calls exit(0); its own lines go to the descriptor 2 it started with
 *   fork-exit           forks once the engine runs; the child (none of the engine's threads) calls
 *                       exit(5) at once
 *   fork-return         the same, the child returning 6 from main
 *   fork-exec-fails     the same, the child's exec of a missing program failing: exit(127)
 *   daemon-child        the same, the child running on for 300 ms before it calls exit(7)
 *                       In every fork mode the parent waits for the child, writes "exit_host: child
 *                       ended with <status> after <ms> ms" (status -1: still running after 10 s, then
 *                       killed), then stops the engine, waits for the stopped event, shuts it down,
 *                       writes "exit_host: parent: stop <rc>, stopped event after <ms> ms, shutdown
 *                       <rc>" and returns 0
 *   signal-in-shutdown  its SIGTERM handler calls exit(0); with a group joined the main thread calls
 *                       sonvekShutdown() and a thread of the host sends it SIGTERM 3 ms later
 *
 * Each line it writes on stderr begins with "exit_host:"; "exit_host: exit at <ms>" gives the
 * monotonic clock as it calls exit(). The exit itself gives status 0 (1 at the thread limit); 2 means
 * bad arguments or files, 1 a call that answered otherwise than expected, 3 that no exit came in time.
 */
#define _GNU_SOURCE

#include "SonvekInterface.h"
#include "host_files.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
/* Where the host's own lines go: its standard error, or what that was before a daemon closed it. */
static FILE* g_diag;
static atomic_int g_started;
static atomic_llong g_stoppedAt; /* the monotonic clock at the stopped event, 0 before it */
static atomic_int g_joined;
static atomic_int g_shutdownCalled;
/* The thread whose shutdown the SIGTERM interrupts, and whether its handler has begun. */
static pthread_t g_mainThread;
static atomic_int g_termTaken;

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
        fprintf(g_diag, "exit_host: exit in the started event\n");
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
        fprintf(g_diag, "exit_host: exit in the log hook\n");
        exit(0);
    }
}

static void on_tick(uint32_t tickType, uint64_t tickCount)
{
    (void)tickCount;
    if (tickType == 2 && strcmp(g_where, "tick") == 0)
    {
        fprintf(g_diag, "exit_host: exit in the timer tick\n");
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
        fprintf(g_diag, "exit_host: exit in the network device's receive\n");
        exit(0);
    }
    return SONVEK_NETWORK_DEVICE_RESULT_OK;
}

static void on_stopped(const char* x)
{
    (void)x;
    atomic_store(&g_stoppedAt, monotonicMs());
    runOnMainThread("stopped");
    if (strcmp(g_where, "signal-in-shutdown") == 0)
    {
        /* The main thread is inside its sonvekShutdown(), which waits for this callback: the signal
         * lands there however quickly the rest of the shutdown would go. */
        pthread_kill(g_mainThread, SIGTERM);
        for (int waited = 0; !atomic_load(&g_termTaken) && waited < 5000; waited++)
        {
            sleepMs(1);
        }
    }
    if (strncmp(g_where, "stopped", 7) == 0)
    {
        fprintf(g_diag, "exit_host: exit in the stopped event\n");
        exit(0);
    }
}

/* Stops the engine, waits up to 10 s for the stopped event and shuts the engine down; writes what
 * each answered, after the label. 0 when stop and shutdown answered SONVEK_RESULT_OK and the event
 * came. */
static int stopAndShutDown(const char* label)
{
    const long long asked = monotonicMs();
    const int stopRc = sonvekStop();
    long long after = -1;
    int shutdownRc;
    while (stopRc == SONVEK_RESULT_OK && monotonicMs() - asked < 10000)
    {
        const long long at = atomic_load(&g_stoppedAt);
        if (at != 0)
        {
            after = at - asked;
            break;
        }
        sleepMs(1);
    }
    shutdownRc = sonvekShutdown();
    fprintf(g_diag, "exit_host: %s: stop %d, stopped event after %lld ms, shutdown %d\n", label, stopRc, after,
            shutdownRc);
    return stopRc == SONVEK_RESULT_OK && after >= 0 && shutdownRc == SONVEK_RESULT_OK ? 0 : 1;
}

/* The host's clean-up, registered with atexit() before its first initialize. */
static void hostCleanup(void)
{
    /* The process's status says whether the clean-up found its engine. */
    if (stopAndShutDown("clean-up") != 0)
    {
        _exit(1);
    }
}

static void hostExitHandler(void)
{
    fprintf(g_diag, "exit_host: the host's exit handler ran\n");
}

static void* waitForever(void* arg)
{
    (void)arg;
    for (;;)
    {
        pause();
    }
    return NULL;
}

/* Makes threads that wait until the system refuses one, then ends the process. */
static void exitAtTheThreadLimit(void)
{
    pthread_t t;
    int made = 0, rc;
    while ((rc = pthread_create(&t, NULL, waitForever, NULL)) == 0)
    {
        pthread_detach(t);
        made++;
    }
    fprintf(g_diag, "exit_host: %d threads made, then pthread_create failed: %s\n", made, strerror(rc));
    fprintf(g_diag, "exit_host: exit at the thread limit\n");
    exit(1);
}

static void onTerm(int sig)
{
    (void)sig;
    atomic_store(&g_termTaken, 1);
    fprintf(g_diag, "exit_host: exit from the signal handler\nexit_host: exit at %lld\n", monotonicMs());
    exit(0);
}

#if defined(__SANITIZE_ADDRESS__)
/* The process that started, whose leaks the sanitizer judges. A child forked from it has only the
 * forking thread: the blocks the parent's other threads hold look leaked there. */
static pid_t g_parentPid;

int __lsan_is_turned_off(void);
int __lsan_is_turned_off(void)
{
    return getpid() != g_parentPid;
}
#endif

/* The child's own end, after fork(): answers the status main returns, or ends the process itself. */
static int childEnds(void)
{
    if (strcmp(g_where, "fork-exit") == 0)
    {
        exit(5);
    }
    if (strcmp(g_where, "fork-exec-fails") == 0)
    {
        execl("/nonexistent/exit_host_program", "exit_host_program", (char*)NULL);
        exit(127);
    }
    if (strcmp(g_where, "daemon-child") == 0)
    {
        sleepMs(300);
        exit(7);
    }
    return 6;
}

/* Waits up to 10 s for the child; its exit status, or -1 (killed then) when it has not ended. */
static int waitForChild(pid_t child, long long* tookMs)
{
    const long long began = monotonicMs();
    int status = 0;
    while (monotonicMs() - began < 10000)
    {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
        {
            *tookMs = monotonicMs() - began;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        sleepMs(1);
    }
    *tookMs = monotonicMs() - began;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

static int expect(const char* what, int rc, int wanted)
{
    fprintf(g_diag, "exit_host: %s -> %d\n", what, rc);
    return rc == wanted ? 0 : 1;
}

int main(int argc, char** argv)
{
    SonvekEvents_t events;
    char* policy;
    char* identity;
    int waited;

    g_diag = stderr;
#if defined(__SANITIZE_ADDRESS__)
    g_parentPid = getpid();
#endif
    if (argc < 5 || (argc != 5 && !(argc == 6 && strcmp(argv[1], "daemon-fd2") == 0)))
    {
        fprintf(g_diag, "exit_host: usage: exit_host started|stopped|stopped-in-shutdown|main|log-hook|tick|"
                        "network-device|shutdown|shutdown-marshalled|thread-limit|host-cleanup|fork-exit|fork-return|"
                        "fork-exec-fails|daemon-child|signal-in-shutdown <policy-file> <identity-file> <temp-dir>\n"
                        "       exit_host daemon-fd2 <policy-file> <identity-file> <temp-dir> <data-file>\n");
        return 2;
    }
    g_where = argv[1];
    g_marshalled = strcmp(g_where, "shutdown-marshalled") == 0;
    policy = readFile(argv[2]);
    identity = readFile(argv[3]);
    if (policy == NULL || identity == NULL)
    {
        fprintf(g_diag, "exit_host: cannot read the policy or the identity\n");
        return 2;
    }

    if (strcmp(g_where, "daemon-fd2") == 0)
    {
        /* The daemon's own lines keep the descriptor its standard error had. */
        const int saved = dup(2);
        if (saved < 0 || (g_diag = fdopen(saved, "w")) == NULL)
        {
            return 2;
        }
        setvbuf(g_diag, NULL, _IONBF, 0);
        close(0);
        close(1);
        close(2);
        if (open("/dev/null", O_RDONLY) != 0 || open("/dev/null", O_WRONLY) != 1 ||
            open(argv[5], O_WRONLY | O_CREAT | O_TRUNC, 0644) != 2 || write(2, "daemon data\n", 12) != 12)
        {
            fprintf(g_diag, "exit_host: the data file did not take descriptor 2\n");
            return 2;
        }
    }
    if (strcmp(g_where, "thread-limit") == 0)
    {
        atexit(hostExitHandler);
    }
    if (strcmp(g_where, "host-cleanup") == 0)
    {
        atexit(hostCleanup);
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
        ((strcmp(g_where, "log-hook") == 0 || strcmp(g_where, "daemon-fd2") == 0 || g_marshalled) &&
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
    if (strncmp(g_where, "shutdown", 8) == 0 || strcmp(g_where, "signal-in-shutdown") == 0)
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
            fprintf(g_diag, "exit_host: the group was not joined\n");
            return 3;
        }
        /* A few rounds of housekeeping (every 20 ms), their callbacks run. */
        runPostedUntil(monotonicMs() + 100);
        if (strcmp(g_where, "signal-in-shutdown") == 0)
        {
            g_mainThread = pthread_self();
            signal(SIGTERM, onTerm);
            sonvekShutdown();
            fprintf(g_diag, "exit_host: the shutdown returned before the signal\n");
            return 1;
        }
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
        fprintf(g_diag, "exit_host: exit 3 ms into the shutdown\nexit_host: exit at %lld\n", exitAt);
        exit(0);
    }
    for (waited = 0; !atomic_load(&g_started) && waited < 30000; waited++)
    {
        sleepMs(1);
    }
    /* Housekeeping (every 20 ms) runs a few rounds before the process ends. */
    sleepMs(100);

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
    if (strcmp(g_where, "main") == 0 || strcmp(g_where, "host-cleanup") == 0 || strcmp(g_where, "daemon-fd2") == 0)
    {
        fprintf(g_diag, "exit_host: exit on the main thread\n");
        exit(0);
    }
    if (strcmp(g_where, "thread-limit") == 0)
    {
        exitAtTheThreadLimit();
    }
    if (strncmp(g_where, "fork-", 5) == 0 || strcmp(g_where, "daemon-child") == 0)
    {
        long long took = 0;
        int childStatus;
        const pid_t child = fork();
        if (child < 0)
        {
            return 1;
        }
        if (child == 0)
        {
            return childEnds();
        }
        childStatus = waitForChild(child, &took);
        fprintf(g_diag, "exit_host: child ended with %d after %lld ms\n", childStatus, took);
        free(policy);
        free(identity);
        return stopAndShutDown("parent");
    }
    if (strcmp(g_where, "stopped") == 0 && expect("stop", sonvekStop(), SONVEK_RESULT_OK) != 0)
    {
        return 1;
    }
    if (strcmp(g_where, "stopped-in-shutdown") == 0)
    {
        /* The exit comes inside this call, from the stopped event it raises. */
        sonvekShutdown();
        fprintf(g_diag, "exit_host: the shutdown returned before the exit\n");
        return 1;
    }
    sleepMs(30000);
    fprintf(g_diag, "exit_host: no exit came\n");
    return 3;
}
