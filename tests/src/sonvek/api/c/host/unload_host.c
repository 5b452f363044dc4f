/* A plain C host that loads the bridge service library with dlopen, runs an engine with a group
 * joined, and unloads the library with dlclose on its main thread while one of its own threads is
 * still inside sonvekShutdown(); then it loads the library again and runs a second engine. It sees
 * only the public C headers and reaches the library through dlsym.
 *
 *   unload_host <library> <mode> <policy-file> <identity-file> <temp-dir>
 *
 * mode:
 *   running               the main thread calls dlclose() while the engine runs, no other call in flight
 *   shutdown              a thread calls sonvekShutdown(); 3 ms later the main thread calls dlclose()
 *   shutdown-stopped      as shutdown, the dlclose() as soon as the shutdown's stopped event has come,
 *                         while the shutdown takes the engine and the queues down
 *   shutdown-initialize   as shutdown, and 1 ms after the shutdown a second thread calls
 *                         sonvekInitialize(), which meets the shutdown and then the unload
 *   cycles:<n>            n lives without a group, each ended by a thread's sonvekShutdown() and a
 *                         dlclose() 0, 1, 2 or 3 ms (in turn) after that thread is seen waiting inside
 *                         it; a life whose unload has not ended after 20 s is a stall (status 4); each
 *                         shutdown answers SONVEK_RESULT_OK, or SONVEK_RESULT_NOT_INITIALIZED when the
 *                         unload took the turn before it
 *   refused-initialize    a thread calls sonvekInitialize() with a policy it refuses, every free() of a
 *                         large block on that thread held 200 ms; the main thread calls dlclose() 2 ms
 *                         after the first such free began (or once the call answered, if none came)
 *   exit                  exit(0) on the main thread while the engine runs, the library never closed
 *   exit-cleanup          the same, the host's clean-up registered with atexit() once the library is
 *                         loaded: it stops the engine, waits up to 10 s for the stopped event, shuts it
 *                         down and writes "unload_host: clean-up: stop <rc>, stopped event after <ms>
 *                         ms, shutdown <rc>" (-1 ms: none came); status 1 unless each answered as
 *                         while the process runs
 *   proc-hidden           lives made by one long-lived thread of the host that then waits, each ended by a
 *                         dlclose() of the main thread: three with /proc readable, whose times are
 *                         written as "dlclose with /proc readable took <ms> ms", then five where /proc
 *                         cannot be read (the host's fopen refuses it), "dlclose took <ms> ms"
 *
 * Each line it writes on stderr begins with "unload_host:". Status 0: the lives ended and the
 * library loaded again; 2 bad arguments or files; 1 a call or a load that answered otherwise than
 * expected; 3 no event came in time; 4 an unload that never ended.
 */
#define _GNU_SOURCE

#include "SonvekInterface.h"
#include "host_files.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define UNLOAD_GROUP_ID "{2c7e9a41-5d3b-4f6a-8e1c-9b0d2f4a6c8e}"
static const char* UNLOAD_GROUP =
    "{\"id\":\"" UNLOAD_GROUP_ID "\",\"type\":1,\"name\":\"unload group\",\"txAudio\":{\"encoder\":1},"
    "\"audio\":{\"enabled\":false},"
    "\"rx\":{\"address\":\"239.42.42.45\",\"port\":42045},\"tx\":{\"address\":\"239.42.42.45\",\"port\":42045}}";

/* The calls this host makes, as dlsym finds them in one load of the library. */
typedef struct
{
    void* handle;
    int (*registerEvents)(const SonvekEvents_t*);
    int (*initialize)(const char*, const char*, const char*);
    int (*start)(void);
    int (*stop)(void);
    int (*shutdown)(void);
    int (*createGroup)(const char*);
    int (*joinGroup)(const char*);
} Library;

static Library g_lib;
static const char* g_libraryPath;
static const char* g_policy;
static const char* g_identity;
static const char* g_tempDir;
static atomic_int g_started;
static atomic_int g_joined;
static atomic_int g_stopped;
static atomic_int g_shutdownCalled;
static atomic_int g_initializeCalled;
static atomic_int g_shutdownAnswer = 1;
static atomic_int g_initializeAnswer = 1;

static void on_started(const char* x)
{
    (void)x;
    atomic_store(&g_started, 1);
}

static void on_stopped(const char* x)
{
    (void)x;
    atomic_store(&g_stopped, 1);
}

static void on_joined(const char* id, const char* x)
{
    (void)x;
    if (strcmp(id, UNLOAD_GROUP_ID) == 0)
    {
        atomic_store(&g_joined, 1);
    }
}

/* The host's clean-up at exit, through the calls of the loaded library. */
static void hostCleanup(void)
{
    const long long asked = monotonicMs();
    const int stopRc = g_lib.stop();
    long long after = -1;
    while (stopRc == SONVEK_RESULT_OK && monotonicMs() - asked < 10000)
    {
        if (atomic_load(&g_stopped))
        {
            after = monotonicMs() - asked;
            break;
        }
        sleepMs(1);
    }
    const int shutdownRc = g_lib.shutdown();
    fprintf(stderr, "unload_host: clean-up: stop %d, stopped event after %lld ms, shutdown %d\n", stopRc, after,
            shutdownRc);
    /* The process's status says whether the clean-up found its engine. */
    if (stopRc != SONVEK_RESULT_OK || after < 0 || shutdownRc != SONVEK_RESULT_OK)
    {
        _exit(1);
    }
}

static int expect(const char* what, int rc, int wanted)
{
    fprintf(stderr, "unload_host: %s -> %d\n", what, rc);
    return rc == wanted ? 0 : 1;
}

static void* symbol(void* handle, const char* name)
{
    void* p = dlsym(handle, name);
    if (p == NULL)
    {
        fprintf(stderr, "unload_host: no symbol %s\n", name);
    }
    return p;
}

/* dlsym answers a data pointer: copied into the function pointer, as ISO C allows no cast between them. */
#define BIND(member, name)                                                                                            \
    do                                                                                                                \
    {                                                                                                                 \
        void* p_ = symbol(lib->handle, name);                                                                         \
        if (p_ == NULL)                                                                                               \
            return 1;                                                                                                 \
        memcpy(&lib->member, &p_, sizeof p_);                                                                         \
    } while (0)

static int load(Library* lib, const char* path)
{
    memset(lib, 0, sizeof *lib);
    lib->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib->handle == NULL)
    {
        fprintf(stderr, "unload_host: dlopen: %s\n", dlerror());
        return 1;
    }
    BIND(registerEvents, "sonvekRegisterEventCallbacks");
    BIND(initialize, "sonvekInitialize");
    BIND(start, "sonvekStart");
    BIND(stop, "sonvekStop");
    BIND(shutdown, "sonvekShutdown");
    BIND(createGroup, "sonvekCreateGroup");
    BIND(joinGroup, "sonvekJoinGroup");
    return 0;
}

static int waitFor(atomic_int* flag, const char* what)
{
    int waited;
    for (waited = 0; !atomic_load(flag) && waited < 60000; waited++)
    {
        sleepMs(1);
    }
    if (!atomic_load(flag))
    {
        fprintf(stderr, "unload_host: no %s event\n", what);
        return 3;
    }
    return 0;
}

/* Registers the events, initializes and starts, creates the group (when asked) and waits until it is
 * joined. */
static int runLife(const Library* lib, int withGroup)
{
    SonvekEvents_t events;
    int rc;
    memset(&events, 0, sizeof events);
    events.PFN_SONVEK_ENGINE_STARTED = on_started;
    events.PFN_SONVEK_ENGINE_STOPPED = on_stopped;
    events.PFN_SONVEK_GROUP_JOINED = on_joined;
    atomic_store(&g_started, 0);
    atomic_store(&g_joined, 0);
    atomic_store(&g_stopped, 0);
    if (expect("register", lib->registerEvents(&events), SONVEK_RESULT_OK) != 0 ||
        expect("initialize", lib->initialize(g_policy, g_identity, g_tempDir), SONVEK_RESULT_OK) != 0 ||
        expect("start", lib->start(), SONVEK_RESULT_OK) != 0 ||
        (withGroup && (expect("create", lib->createGroup(UNLOAD_GROUP), SONVEK_RESULT_OK) != 0 ||
                       expect("join", lib->joinGroup(UNLOAD_GROUP_ID), SONVEK_RESULT_OK) != 0)))
    {
        return 1;
    }
    if ((rc = waitFor(&g_started, "started")) != 0 || (withGroup && (rc = waitFor(&g_joined, "joined")) != 0))
    {
        return rc;
    }
    return 0;
}

static int runEngine(const Library* lib)
{
    return runLife(lib, 1);
}

/* The hold of a free(): on the thread that armed it, the free of a block the size of a copy of the
 * refused policy (its text and its end, as the allocator rounds it) waits 200 ms, as behind a
 * contended heap lock (the thread sleeps, it does not run). The sanitizers' allocators call a hook
 * before they free; without them this host's own free() stands in front of the C library's (the
 * program exports it). */
#define REFUSED_POLICY_BYTES 120000
static _Thread_local int t_holdFrees;
static atomic_int g_freesHeld;

static void holdLargeFree(const volatile void* p, size_t size)
{
    if (t_holdFrees && p != NULL && size > REFUSED_POLICY_BYTES && size <= REFUSED_POLICY_BYTES + 32)
    {
        atomic_fetch_add(&g_freesHeld, 1);
        sleepMs(200);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                              void (*freeHook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);

static void onFree(const volatile void* p)
{
    if (t_holdFrees)
    {
        holdLargeFree(p, __sanitizer_get_allocated_size(p));
    }
}

static void onMalloc(const volatile void* p, size_t size)
{
    (void)p;
    (void)size;
}

/* The runtimes take both hooks or none. */
static void installFreeHold(void)
{
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
}
#else
static void (*g_realFree)(void*);

void free(void* p)
{
    static _Thread_local int resolving;
    if (p == NULL)
    {
        return;
    }
    if (t_holdFrees)
    {
        holdLargeFree(p, malloc_usable_size(p));
    }
    if (g_realFree == NULL)
    {
        void* f;
        /* dlsym may free on its way: what it frees before the answer is left to the process. */
        if (resolving)
        {
            return;
        }
        resolving = 1;
        f = dlsym(RTLD_NEXT, "free");
        resolving = 0;
        memcpy(&g_realFree, &f, sizeof f);
        if (g_realFree == NULL)
        {
            return;
        }
    }
    g_realFree(p);
}

static void installFreeHold(void)
{
    /* Resolved now: dlsym takes the loader's lock, which a dlclose holds. */
    free(malloc(1));
}
#endif

/* A host whose /proc is hidden: the library's stdio opens of it fail as in a sandbox without it. The
 * C library's own opens are found once, before any library is loaded: dlsym takes the loader's lock,
 * which a dlclose holds while the engine's threads still run. */
typedef FILE* (*Fopen_t)(const char*, const char*);
static atomic_int g_procHidden;
static Fopen_t g_realFopen, g_realFopen64;

static Fopen_t realOpen(const char* symbolName)
{
    Fopen_t real;
    void* f = dlsym(RTLD_NEXT, symbolName);
    memcpy(&real, &f, sizeof f);
    return real;
}

static void findRealOpens(void)
{
    g_realFopen = realOpen("fopen");
    g_realFopen64 = realOpen("fopen64");
}

static FILE* openUnlessHidden(Fopen_t real, const char* path, const char* mode)
{
    if (atomic_load(&g_procHidden) && path != NULL && strncmp(path, "/proc/", 6) == 0)
    {
        errno = ENOENT;
        return NULL;
    }
    if (real == NULL)
    {
        errno = ENOSYS;
        return NULL;
    }
    return real(path, mode);
}

FILE* fopen(const char* path, const char* mode)
{
    return openUnlessHidden(g_realFopen, path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    return openUnlessHidden(g_realFopen64, path, mode);
}

static atomic_int g_shutdownTid;

static void* shutdownThread(void* arg)
{
    (void)arg;
    atomic_store(&g_shutdownTid, (int)gettid());
    atomic_store(&g_shutdownCalled, 1);
    atomic_store(&g_shutdownAnswer, g_lib.shutdown());
    return NULL;
}

static void* initializeThread(void* arg)
{
    (void)arg;
    atomic_store(&g_initializeCalled, 1);
    atomic_store(&g_initializeAnswer, g_lib.initialize(g_policy, g_identity, g_tempDir));
    return NULL;
}

static int unload(void)
{
    if (dlclose(g_lib.handle) != 0)
    {
        fprintf(stderr, "unload_host: dlclose: %s\n", dlerror());
        return 1;
    }
    fprintf(stderr, "unload_host: dlclose returned\n");
    return 0;
}

/* The library goes while the shutdown (and the initialize behind it) are still inside it; the times
 * count from the calls, not from the threads' creation. */
static int unloadDuringShutdown(int withInitialize, int afterStopped)
{
    pthread_t shutting, initializing;
    int rc;
    if (pthread_create(&shutting, NULL, shutdownThread, NULL) != 0 || waitFor(&g_shutdownCalled, "shutdown call") != 0)
    {
        return 1;
    }
    if (withInitialize)
    {
        sleepMs(1);
        if (pthread_create(&initializing, NULL, initializeThread, NULL) != 0 ||
            waitFor(&g_initializeCalled, "initialize call") != 0)
        {
            return 1;
        }
        sleepMs(2);
    }
    else if (afterStopped)
    {
        if ((rc = waitFor(&g_stopped, "stopped")) != 0)
        {
            return rc;
        }
    }
    else
    {
        sleepMs(3);
    }
    fprintf(stderr, "unload_host: dlclose during the shutdown\n");
    if (unload() != 0)
    {
        return 1;
    }
    pthread_join(shutting, NULL);
    /* What the host may rely on: the shutdown returns. Seen in progress by the stopped event it answers
     * SONVEK_RESULT_OK; made 3 ms before the dlclose it may still have been waiting for its turn, which
     * the unload took first, and then answers SONVEK_RESULT_NOT_INITIALIZED. */
    rc = atomic_load(&g_shutdownAnswer);
    fprintf(stderr, "unload_host: shutdown during the unload -> %d\n", rc);
    if (rc != SONVEK_RESULT_OK && (afterStopped || rc != SONVEK_RESULT_NOT_INITIALIZED))
    {
        return 1;
    }
    if (withInitialize)
    {
        pthread_join(initializing, NULL);
        /* Met by the unload while it waited for the shutdown it made no engine; come after the shutdown
         * and before the unload it made one, which the unload took down. */
        rc = atomic_load(&g_initializeAnswer);
        fprintf(stderr, "unload_host: initialize during the unload -> %d\n", rc);
        if (rc != SONVEK_RESULT_NOT_INITIALIZED && rc != SONVEK_RESULT_OK)
        {
            return 1;
        }
    }
    return 0;
}

/* The scheduler's state of a thread of this process, read with the system's own calls (a hidden /proc
 * is hidden from the library's stdio only); 0 when it cannot be read. */
static char threadState(int tid)
{
    char path[64], line[512];
    const char* paren;
    ssize_t n;
    int fd;
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
    fd = open(path, O_RDONLY);
    if (fd < 0)
    {
        return 0;
    }
    n = read(fd, line, sizeof line - 1);
    (void)close(fd);
    if (n <= 0)
    {
        return 0;
    }
    line[n] = 0;
    paren = strrchr(line, ')');
    return (paren != NULL && paren[1] == ' ') ? paren[2] : 0;
}

/* A life whose unload has not ended after this long never will. */
#define STALL_MS 20000
static atomic_llong g_unloadBegan;
static atomic_int g_cycle;

static void* stallWatch(void* arg)
{
    (void)arg;
    for (;;)
    {
        long long began = atomic_load(&g_unloadBegan);
        sleepMs(100);
        if (began != 0 && atomic_load(&g_unloadBegan) == began && monotonicMs() - began > STALL_MS)
        {
            fprintf(stderr, "unload_host: the unload of life %d stalled\n", atomic_load(&g_cycle));
            _exit(4);
        }
    }
    return NULL;
}

/* n lives, each unloaded 0 to 3 ms into another thread's shutdown, counted from the moment that thread
 * is seen waiting inside the call. */
static int unloadCycles(int n)
{
    pthread_t watch, shutting;
    long long longest = 0;
    int i, rc, waited, sentAway = 0;
    if (pthread_create(&watch, NULL, stallWatch, NULL) != 0)
    {
        return 1;
    }
    pthread_detach(watch);
    for (i = 0; i < n; i++)
    {
        long long began;
        char state = 0;
        atomic_store(&g_cycle, i);
        if (load(&g_lib, g_libraryPath) != 0 || (rc = runLife(&g_lib, 0)) != 0)
        {
            return rc != 0 ? rc : 1;
        }
        atomic_store(&g_shutdownCalled, 0);
        atomic_store(&g_shutdownTid, 0);
        atomic_store(&g_shutdownAnswer, 1);
        if (pthread_create(&shutting, NULL, shutdownThread, NULL) != 0 ||
            waitFor(&g_shutdownCalled, "shutdown call") != 0)
        {
            return 1;
        }
        for (waited = 0; waited < 2000; waited++)
        {
            state = threadState(atomic_load(&g_shutdownTid));
            if (state == 'S' || state == 'D')
            {
                break;
            }
            usleep(100);
        }
        if (i % 4 != 0)
        {
            sleepMs(i % 4);
        }
        began = monotonicMs();
        atomic_store(&g_unloadBegan, began);
        if (dlclose(g_lib.handle) != 0)
        {
            fprintf(stderr, "unload_host: dlclose: %s\n", dlerror());
            return 1;
        }
        atomic_store(&g_unloadBegan, 0);
        if (monotonicMs() - began > longest)
        {
            longest = monotonicMs() - began;
        }
        pthread_join(shutting, NULL);
        /* The shutdown returns: SONVEK_RESULT_OK, or SONVEK_RESULT_NOT_INITIALIZED when it was still
         * waiting for its turn as the unload took it. */
        rc = atomic_load(&g_shutdownAnswer);
        if (rc == SONVEK_RESULT_NOT_INITIALIZED)
        {
            sentAway++;
        }
        else if (rc != SONVEK_RESULT_OK)
        {
            fprintf(stderr, "unload_host: life %d: the shutdown during the unload answered %d\n", i, rc);
            return 1;
        }
    }
    fprintf(stderr,
            "unload_host: %d lives unloaded during their shutdown (%d shutdowns sent away before their turn), the "
            "longest dlclose took %lld ms\n",
            n, sentAway, longest);
    return 0;
}

/* A policy the library refuses, of a size that tells the library's copy of it from other blocks. */
static char* refusedPolicy(void)
{
    const size_t size = REFUSED_POLICY_BYTES;
    char* p = (char*)malloc(size + 1);
    if (p == NULL)
    {
        return NULL;
    }
    memset(p, 'a', size);
    memcpy(p, "{\"unterminated\":\"", 17);
    p[size] = 0;
    return p;
}

static char* g_refusedPolicy;
static atomic_int g_initializeDone;

static void* refusedInitializeThread(void* arg)
{
    int rc;
    (void)arg;
    t_holdFrees = 1;
    rc = g_lib.initialize(g_refusedPolicy, g_identity, g_tempDir);
    t_holdFrees = 0;
    atomic_store(&g_initializeAnswer, rc);
    atomic_store(&g_initializeDone, 1);
    return NULL;
}

static int unloadAfterRefusedInitialize(void)
{
    pthread_t initializing;
    g_refusedPolicy = refusedPolicy();
    if (g_refusedPolicy == NULL || load(&g_lib, g_libraryPath) != 0 ||
        pthread_create(&initializing, NULL, refusedInitializeThread, NULL) != 0)
    {
        return 1;
    }
    /* Timed from the held free itself, not from the call: on a loaded machine the call may not have
     * reached its free (or even the library) 2 ms after it was made. */
    while (atomic_load(&g_freesHeld) == 0 && !atomic_load(&g_initializeDone))
    {
        usleep(100);
    }
    usleep(2000);
    fprintf(stderr, "unload_host: dlclose 2 ms into the refused initialize's held free\n");
    if (unload() != 0)
    {
        return 1;
    }
    pthread_join(initializing, NULL);
    fprintf(stderr, "unload_host: %d frees held 200 ms\n", atomic_load(&g_freesHeld));
    free(g_refusedPolicy);
    /* Refused for its policy, or sent away by the unload when that took the turn first. */
    fprintf(stderr, "unload_host: refused initialize -> %d\n", atomic_load(&g_initializeAnswer));
    return (atomic_load(&g_initializeAnswer) == SONVEK_RESULT_INVALID_PARAMETERS ||
            atomic_load(&g_initializeAnswer) == SONVEK_RESULT_NOT_INITIALIZED)
               ? 0
               : 1;
}

/* One thread of the host makes every life call and then waits for the next request. */
static pthread_mutex_t g_workLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_workChanged = PTHREAD_COND_INITIALIZER;
static int g_workAsked, g_workDone, g_workAnswer, g_workQuit;

static void* lifeWorker(void* arg)
{
    (void)arg;
    pthread_mutex_lock(&g_workLock);
    for (;;)
    {
        int rc;
        while (!g_workAsked && !g_workQuit)
        {
            pthread_cond_wait(&g_workChanged, &g_workLock);
        }
        if (g_workQuit)
        {
            break;
        }
        g_workAsked = 0;
        pthread_mutex_unlock(&g_workLock);
        rc = runLife(&g_lib, 1);
        if (rc == 0)
        {
            rc = expect("shutdown", g_lib.shutdown(), SONVEK_RESULT_OK);
        }
        pthread_mutex_lock(&g_workLock);
        g_workAnswer = rc;
        g_workDone = 1;
        pthread_cond_broadcast(&g_workChanged);
    }
    pthread_mutex_unlock(&g_workLock);
    return NULL;
}

static int unloadWithProcHidden(void)
{
    pthread_t worker;
    int i, rc = 0;
    if (pthread_create(&worker, NULL, lifeWorker, NULL) != 0)
    {
        return 1;
    }
    for (i = 0; i < 8 && rc == 0; i++)
    {
        long long began;
        atomic_store(&g_procHidden, i >= 3);
        if (load(&g_lib, g_libraryPath) != 0)
        {
            rc = 1;
            break;
        }
        pthread_mutex_lock(&g_workLock);
        g_workAsked = 1;
        g_workDone = 0;
        pthread_cond_broadcast(&g_workChanged);
        while (!g_workDone)
        {
            pthread_cond_wait(&g_workChanged, &g_workLock);
        }
        rc = g_workAnswer;
        pthread_mutex_unlock(&g_workLock);
        began = monotonicMs();
        if (dlclose(g_lib.handle) != 0)
        {
            fprintf(stderr, "unload_host: dlclose: %s\n", dlerror());
            rc = 1;
        }
        fprintf(stderr, "unload_host: dlclose %stook %lld ms\n", i >= 3 ? "" : "with /proc readable ",
                monotonicMs() - began);
    }
    pthread_mutex_lock(&g_workLock);
    g_workQuit = 1;
    pthread_cond_broadcast(&g_workChanged);
    pthread_mutex_unlock(&g_workLock);
    pthread_join(worker, NULL);
    return rc;
}

int main(int argc, char** argv)
{
    int running, withInitialize, afterStopped, cycles = 0;
    int rc;

    if (argc == 6 && strncmp(argv[2], "cycles:", 7) == 0)
    {
        cycles = atoi(argv[2] + 7);
    }
    if (argc != 6 || (strcmp(argv[2], "running") != 0 && strcmp(argv[2], "shutdown") != 0 &&
                      strcmp(argv[2], "shutdown-stopped") != 0 && strcmp(argv[2], "shutdown-initialize") != 0 &&
                      strcmp(argv[2], "refused-initialize") != 0 && strcmp(argv[2], "proc-hidden") != 0 &&
                      strcmp(argv[2], "exit") != 0 && strcmp(argv[2], "exit-cleanup") != 0 && cycles <= 0))
    {
        fprintf(stderr, "unload_host: usage: unload_host <library> running|shutdown|shutdown-stopped|"
                        "shutdown-initialize|cycles:<n>|refused-initialize|proc-hidden|exit|exit-cleanup <policy-file> "
                        "<identity-file> <temp-dir>\n");
        return 2;
    }
    g_libraryPath = argv[1];
    installFreeHold();
    findRealOpens();
    running = strcmp(argv[2], "running") == 0;
    withInitialize = strcmp(argv[2], "shutdown-initialize") == 0;
    afterStopped = strcmp(argv[2], "shutdown-stopped") == 0;
    g_policy = readFile(argv[3]);
    g_identity = readFile(argv[4]);
    g_tempDir = argv[5];
    if (g_policy == NULL || g_identity == NULL)
    {
        fprintf(stderr, "unload_host: cannot read the policy or the identity\n");
        return 2;
    }

    if (cycles > 0 || strcmp(argv[2], "refused-initialize") == 0 || strcmp(argv[2], "proc-hidden") == 0)
    {
        rc = cycles > 0 ? unloadCycles(cycles)
                        : (strcmp(argv[2], "proc-hidden") == 0 ? unloadWithProcHidden() : unloadAfterRefusedInitialize());
        if (rc != 0)
        {
            return rc;
        }
    }
    else if (load(&g_lib, argv[1]) != 0)
    {
        return 1;
    }
    else if ((rc = runEngine(&g_lib)) != 0)
    {
        return rc;
    }
    else if (strncmp(argv[2], "exit", 4) == 0)
    {
        if (strcmp(argv[2], "exit-cleanup") == 0)
        {
            atexit(hostCleanup);
        }
        fprintf(stderr, "unload_host: exit while the engine runs\n");
        exit(0);
    }
    else if (running)
    {
        /* The unload stops the engine and shuts it down itself. */
        fprintf(stderr, "unload_host: dlclose while the engine runs\n");
        if (unload() != 0)
        {
            return 1;
        }
    }
    else if ((rc = unloadDuringShutdown(withInitialize, afterStopped)) != 0)
    {
        return rc;
    }

    /* The library loads afresh and runs a whole second life. */
    if (load(&g_lib, argv[1]) != 0 || (rc = runEngine(&g_lib)) != 0)
    {
        return rc != 0 ? rc : 1;
    }
    if (expect("stop", g_lib.stop(), SONVEK_RESULT_OK) != 0 ||
        expect("shutdown", g_lib.shutdown(), SONVEK_RESULT_OK) != 0)
    {
        return 1;
    }
    if (dlclose(g_lib.handle) != 0)
    {
        fprintf(stderr, "unload_host: dlclose: %s\n", dlerror());
        return 1;
    }
    fprintf(stderr, "unload_host: loaded again, and unloaded\n");
    free((void*)g_policy);
    free((void*)g_identity);
    return 0;
}
