/* What the test hosts share: reading a document whole, sleeping and the clock, in plain C. */
#ifndef SONVEK_TEST_HOST_FILES_H
#define SONVEK_TEST_HOST_FILES_H

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* The file's bytes with a NUL after them, to be freed; NULL when it cannot be read whole. */
static inline char* readFile(const char* fn)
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

static inline void sleepMs(long ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}

/* The monotonic clock in milliseconds: the same clock in every process of the machine, so a test can
 * time what a host did against its own reading. */
static inline long long monotonicMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

#endif
