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
 *
 * Each line it writes on stderr begins with "unload_host:". Status 0: both lives ended and the
 * library loaded again; 2 bad arguments or files; 1 a call or a load that answered otherwise than
 * expected; 3 no event came in time.
 */
#define _POSIX_C_SOURCE 200809L

#include "SonvekInterface.h"
#include "host_files.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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
    for (waited = 0; !atomic_load(flag) && waited < 60000; waited += 10)
    {
        sleepMs(10);
    }
    if (!atomic_load(flag))
    {
        fprintf(stderr, "unload_host: no %s event\n", what);
        return 3;
    }
    return 0;
}

/* Registers the events, initializes and starts, creates the group and waits until it is joined. */
static int runEngine(const Library* lib)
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
        expect("create", lib->createGroup(UNLOAD_GROUP), SONVEK_RESULT_OK) != 0 ||
        expect("join", lib->joinGroup(UNLOAD_GROUP_ID), SONVEK_RESULT_OK) != 0)
    {
        return 1;
    }
    if ((rc = waitFor(&g_started, "started")) != 0 || (rc = waitFor(&g_joined, "joined")) != 0)
    {
        return rc;
    }
    return 0;
}

static void* shutdownThread(void* arg)
{
    (void)arg;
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
    if (expect("shutdown during the unload", atomic_load(&g_shutdownAnswer), SONVEK_RESULT_OK) != 0)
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

int main(int argc, char** argv)
{
    int running, withInitialize, afterStopped;
    int rc;

    if (argc != 6 || (strcmp(argv[2], "running") != 0 && strcmp(argv[2], "shutdown") != 0 &&
                      strcmp(argv[2], "shutdown-stopped") != 0 && strcmp(argv[2], "shutdown-initialize") != 0))
    {
        fprintf(stderr, "unload_host: usage: unload_host <library> running|shutdown|shutdown-stopped|"
                        "shutdown-initialize <policy-file> <identity-file> <temp-dir>\n");
        return 2;
    }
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

    if (load(&g_lib, argv[1]) != 0)
    {
        return 1;
    }
    if ((rc = runEngine(&g_lib)) != 0)
    {
        return rc;
    }

    if (running)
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
