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
 *
 * Each line it writes on stderr begins with "exit_host:". The exit itself gives status 0; 2 means bad
 * arguments or files, 1 a call that answered otherwise than expected, 3 that no exit came in time.
 */
#define _POSIX_C_SOURCE 200809L

#include "SonvekInterface.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char* g_where = "";
static atomic_int g_started;

static void on_started(const char* x)
{
    (void)x;
    atomic_store(&g_started, 1);
    if (strcmp(g_where, "started") == 0)
    {
        fprintf(stderr, "exit_host: exit in the started event\n");
        exit(0);
    }
}

static void on_stopped(const char* x)
{
    (void)x;
    if (strncmp(g_where, "stopped", 7) == 0)
    {
        fprintf(stderr, "exit_host: exit in the stopped event\n");
        exit(0);
    }
}

static char* readFile(const char* fn)
{
    FILE* f = fopen(fn, "rb");
    long n;
    char* buf;
    if (f == NULL)
    {
        return NULL;
    }
    fseek(f, 0, SEEK_END);
    n = ftell(f);
    fseek(f, 0, SEEK_SET);
    buf = (char*)calloc(1, (size_t)n + 1);
    if (buf != NULL && fread(buf, 1, (size_t)n, f) != (size_t)n)
    {
        free(buf);
        buf = NULL;
    }
    fclose(f);
    return buf;
}

static void sleepMs(long ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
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
        fprintf(stderr, "exit_host: usage: exit_host started|stopped|stopped-in-shutdown|main <policy-file> "
                        "<identity-file> <temp-dir>\n");
        return 2;
    }
    g_where = argv[1];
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
    if (expect("register", sonvekRegisterEventCallbacks(&events), SONVEK_RESULT_OK) != 0 ||
        expect("initialize", sonvekInitialize(policy, identity, argv[4]), SONVEK_RESULT_OK) != 0 ||
        expect("start", sonvekStart(), SONVEK_RESULT_OK) != 0)
    {
        return 1;
    }
    for (waited = 0; !atomic_load(&g_started) && waited < 30000; waited += 10)
    {
        sleepMs(10);
    }
    /* Housekeeping runs a round or two before the process ends. */
    sleepMs(300);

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
