/*
 * real_pace: the engine at real pace beside the smallest real-time receiver and transmitter, each in
 * a process of its own so that their CPU never mixes. real_pace_scenario.sh runs the roles together.
 *
 *   real_pace send TALKERS SECONDS PORT [PORT...]   replays the same Opus 20 ms 16 kHz frames, encoded
 *                                                   once before the first is sent, to TALKERS ports from
 *                                                   each PORT on (127.0.0.1), one datagram per talker
 *                                                   and port every 20 ms
 *   real_pace engine-rx GROUPS PORT WARMUP WINDOW   the engine through the C API: GROUPS unicast audio
 *                                                   groups on ports PORT.., one application speaker
 *                                                   read every 20 ms
 *   real_pace bare-rx SOCKETS PORT WARMUP WINDOW    one epoll thread, one UDP socket per talker, opus
 *                                                   decode on arrival, a 20 ms timer that mixes
 *   real_pace engine-tx PORT WARMUP WINDOW          one group transmitting an application microphone
 *                                                   fed every 20 ms, to a multicast group on PORT
 *   real_pace bare-tx PORT WARMUP WINDOW            a 20 ms timer, opus_encode with the engine's settings,
 *                                                   sendto
 *   real_pace shaped-rx SOCKETS PORT WARMUP WINDOW  bare-rx's work handed between threads where the
 *   real_pace shaped-tx PORT WARMUP WINDOW          engine's hand work on, and bare-tx's the same way
 *
 * A measuring role waits WARMUP seconds once it is ready, then measures WINDOW seconds and prints one
 * line: "result <role> <units> <cpu µs> <wake-ups> <window s> <frames heard or sent>", followed by
 * "thread <name> <count> <cpu µs> <wake-ups>" for each thread name (its on-CPU time from
 * /proc/self/task/<tid>/schedstat, its context switches from .../status).
 */
#define _GNU_SOURCE

#include <SonvekConstants.h>
#include <SonvekInterface.h>

#include <opus.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

/* FRAMES * BLOCK must equal RATE: the roles fill a buffer of RATE samples and take block r %
   FRAMES from it, so 50 * 320 = 16000 uses it up exactly. */
#define RATE 16000
#define BLOCK 320           /* 20 ms of mono samples */
#define FRAMES 50           /* one second of frames, cycled */
/* Written into the RTP headers built here. The bare and shaped receivers skip the header and
   decode without looking at it. */
#define OPUS_PT 118
#define OPUS_CODER 23       /* the engine's Opus at 12 kbit/s */
/* Size of the static talker tables; main turns away larger socket counts for the roles that use
   them. */
#define MAX_TALKERS 256
#define MAX_THREADS 512
/* What the groups and the bare transmitter send goes to a multicast group nobody joins: no listener
   is needed and no port-unreachable answer comes back. */
#define TX_ADDRESS "239.71.9.9"

/* ---- shared helpers ------------------------------------------------------------------------- */

static double nowSeconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Advances an absolute deadline and sleeps until it, so time spent working between calls does not
   add up to drift. A caller that is late returns at once and catches up. With 990000000 ns and a
   step of 20000000, the sum 1010000000 carries into one more second and 10000000 ns. */
static void sleepUntil(struct timespec* due, long stepNs)
{
    due->tv_nsec += stepNs;
    while (due->tv_nsec >= 1000000000L)
    {
        due->tv_nsec -= 1000000000L;
        due->tv_sec++;
    }
    /* clock_nanosleep returns the error itself instead of setting errno. Retrying after a signal
       keeps the same deadline, because it is absolute. */
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, due, NULL) == EINTR)
        ;
}

/* Voice-like audio: a few harmonics of a gliding pitch, their level varying, and a little noise. */
static void voiceLike(int16_t* out, size_t count)
{
    /* A fixed seed, so each role and each run encodes the same signal. */
    uint32_t noise = 12345;
    double phase = 0.0;
    for (size_t i = 0; i < count; i++)
    {
        const double t = (double)i / RATE;
        double v = 0.0;
        /* The phase is accumulated because the pitch glides between 100 and 180 Hz; computing it
           from t alone would not follow the changing frequency. */
        phase += 2.0 * M_PI * (140.0 + 40.0 * sin(2.0 * M_PI * 3.0 * t)) / RATE;
        for (int h = 1; h <= 6; h++)
            v += sin(h * phase) / h;
        noise = noise * 1664525u + 1013904223u;
        /* The level swings between 1000 and 11000 and the harmonics sum to at most 2.45, so the
           voice stays below 26950. The noise adds at most 1024, and the total fits 16 bits without
           clipping. */
        out[i] = (int16_t)lround(5000.0 * (1.2 + sin(2.0 * M_PI * 2.0 * t)) * v +
                                 (double)((int32_t)(noise >> 16) - 32768) / 32.0);
    }
}

/* The codec as the engine's Opus encoder sets it up. */
static OpusEncoder* engineLikeEncoder(void)
{
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(RATE, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    if (enc == NULL)
    {
        fprintf(stderr, "opus_encoder_create failed: %s\n", opus_strerror(err));
        exit(1);
    }
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(12000));
    opus_encoder_ctl(enc, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS));
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    return enc;
}

/* Writes the fixed 12-byte RTP header, version 2 with no extension or contributing sources, in
   network byte order. Sequence 1000, which is 0x03E8, becomes the bytes 03 and E8. The payload has
   to start at p + 12. */
static void rtpHeader(uint8_t* p, uint16_t seq, uint32_t ts, uint32_t ssrc)
{
    p[0] = 0x80;
    p[1] = OPUS_PT;
    p[2] = (uint8_t)(seq >> 8);
    p[3] = (uint8_t)seq;
    for (int i = 0; i < 4; i++)
    {
        p[4 + i] = (uint8_t)(ts >> (24 - 8 * i));
        p[8 + i] = (uint8_t)(ssrc >> (24 - 8 * i));
    }
}

/* Opens a non-blocking socket. Port 0 skips the bind and leaves the choice of a source port to the
   kernel, which suits the senders; other ports are bound on loopback. Failure ends the process, so
   callers do not check the result. */
static int udpSocket(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (fd < 0 || (port != 0 && bind(fd, (struct sockaddr*)&a, sizeof a) != 0))
    {
        fprintf(stderr, "udp socket on port %d: %s\n", port, strerror(errno));
        exit(1);
    }
    return fd;
}

static struct sockaddr_in loopbackPort(int port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    return a;
}

/* ---- measurement ---------------------------------------------------------------------------- */

typedef struct
{
    char name[32];
    int count;
    double cpuUs;
    double wakeups;
} ThreadUse;

/* One snapshot of running totals, not of a period; report subtracts two of them. */
typedef struct
{
    double wall;
    double cpuUs;
    double wakeups;
    ThreadUse threads[MAX_THREADS];
    int threadCount;
} Usage;

/* Reads at most size - 1 bytes and terminates them. Answers 0 and leaves the buffer alone when the
   file cannot be opened, as happens when a thread ends while its directory is being listed. */
static int readFileText(const char* path, char* buf, size_t size)
{
    FILE* f = fopen(path, "r");
    size_t n;
    if (f == NULL)
        return 0;
    n = fread(buf, 1, size - 1, f);
    buf[n] = 0;
    fclose(f);
    return 1;
}

/* Threads are summed by name; a thread's CPU is its on-CPU nanoseconds from schedstat. */
static void sampleThreads(Usage* u)
{
    DIR* d = opendir("/proc/self/task");
    struct dirent* e;
    char path[320], text[4096];
    u->threadCount = 0;
    while (d != NULL && (e = readdir(d)) != NULL)
    {
        char name[32] = "";
        unsigned long long runNs = 0;
        double switches = 0;
        char* p;
        ThreadUse* t = NULL;
        if (e->d_name[0] == '.')
            continue;
        /* The name is the key for summing, so a thread whose name can no longer be read is passed
           over. */
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        if (!readFileText(path, name, sizeof name))
            continue;
        name[strcspn(name, "\n")] = 0;
        snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", e->d_name);
        /* The first number in schedstat is the time spent on a CPU, in nanoseconds; strtoull stops
           at the space after it. */
        if (readFileText(path, text, sizeof text))
            runNs = strtoull(text, NULL, 10);
        snprintf(path, sizeof path, "/proc/self/task/%s/status", e->d_name);
        if (readFileText(path, text, sizeof text))
        {
            /* The shorter label is also the tail of the longer one. This search finds the right
               line because the kernel prints the voluntary count first. */
            if ((p = strstr(text, "voluntary_ctxt_switches:")) != NULL)
                switches += strtod(p + strlen("voluntary_ctxt_switches:"), NULL);
            if ((p = strstr(text, "nonvoluntary_ctxt_switches:")) != NULL)
                switches += strtod(p + strlen("nonvoluntary_ctxt_switches:"), NULL);
        }
        for (int i = 0; i < u->threadCount; i++)
            if (strcmp(u->threads[i].name, name) == 0)
                t = &u->threads[i];
        /* A new name takes the next free entry. Once the table is full, further new names are left
           out, while threads with known names still add to theirs. */
        if (t == NULL && u->threadCount < MAX_THREADS)
        {
            t = &u->threads[u->threadCount++];
            memset(t, 0, sizeof *t);
            snprintf(t->name, sizeof t->name, "%s", name);
        }
        if (t != NULL)
        {
            t->count++;
            t->cpuUs += (double)runNs / 1000.0;
            t->wakeups += switches;
        }
    }
    if (d != NULL)
        closedir(d);
}

/* Takes user and system time for the whole process, including threads that have already ended,
   which the per-thread figures cannot show. */
static void sampleProcess(Usage* u)
{
    struct rusage r;
    getrusage(RUSAGE_SELF, &r);
    u->wall = nowSeconds();
    u->cpuUs = (double)r.ru_utime.tv_sec * 1e6 + (double)r.ru_utime.tv_usec + (double)r.ru_stime.tv_sec * 1e6 +
               (double)r.ru_stime.tv_usec;
    u->wakeups = (double)r.ru_nvcsw + (double)r.ru_nivcsw;
}

/* The threads are read outside the process's window, so that reading /proc is not counted in it. */
static void sample(Usage* u)
{
    sampleThreads(u);
    sampleProcess(u);
}

/* The opposite order to sample, for the same reason at the other end of the window. The thread
   figures therefore span slightly more time than the process figures. */
static void sampleEnd(Usage* u)
{
    sampleProcess(u);
    sampleThreads(u);
}

/* Sorts by CPU time, largest first: for 5 against 9 the result is 1 - 0 = 1, which puts the 5
   behind. */
static int byCpu(const void* a, const void* b)
{
    const ThreadUse* x = a;
    const ThreadUse* y = b;
    return (x->cpuUs < y->cpuUs) - (x->cpuUs > y->cpuUs);
}

/* Prints the difference between two snapshots, matching threads by name. A name found only in b
   keeps its full totals, and a name found only in a is not printed. The thread count is the one at
   the end of the window. */
static void report(const char* role, int units, const Usage* a, const Usage* b, long frames)
{
    static ThreadUse delta[MAX_THREADS];
    int n = 0;
    printf("result %s %d %.0f %.0f %.3f %ld\n", role, units, b->cpuUs - a->cpuUs, b->wakeups - a->wakeups,
           b->wall - a->wall, frames);
    for (int i = 0; i < b->threadCount; i++)
    {
        delta[n] = b->threads[i];
        for (int j = 0; j < a->threadCount; j++)
            if (strcmp(a->threads[j].name, b->threads[i].name) == 0)
            {
                delta[n].cpuUs -= a->threads[j].cpuUs;
                delta[n].wakeups -= a->threads[j].wakeups;
            }
        n++;
    }
    qsort(delta, (size_t)n, sizeof delta[0], byCpu);
    for (int i = 0; i < n; i++)
        printf("thread %s %d %.0f %.0f\n", delta[i].name, delta[i].count, delta[i].cpuUs, delta[i].wakeups);
    /* Flushed here because the engine roles still have a shutdown ahead of them. */
    fflush(stdout);
}

/* ---- sender --------------------------------------------------------------------------------- */

static int runSender(int talkers, double seconds, const int* ports, int portCount)
{
    static uint8_t packets[FRAMES][1500];
    static int sizes[FRAMES];
    int16_t pcm[RATE];
    OpusEncoder* enc = engineLikeEncoder();
    int fd = udpSocket(0);
    struct timespec due;
    /* One round per 20 ms: 2.5 seconds give 125 rounds. */
    long rounds = (long)(seconds * 50.0);

    voiceLike(pcm, RATE);
    for (int f = 0; f < FRAMES; f++)
    {
        /* The packet is encoded 12 bytes in, leaving room for the header that is written anew for
           each talker. */
        sizes[f] = opus_encode(enc, pcm + f * BLOCK, BLOCK, packets[f] + 12, 1500 - 12);
        if (sizes[f] <= 0)
        {
            fprintf(stderr, "opus_encode failed: %s\n", opus_strerror(sizes[f]));
            return 1;
        }
    }
    opus_encoder_destroy(enc);

    clock_gettime(CLOCK_MONOTONIC, &due);
    for (long r = 0; r < rounds; r++)
    {
        uint8_t* p = packets[r % FRAMES];
        for (int t = 0; t < talkers; t++)
        {
            /* Talkers share the payload and differ in their SSRC. Sequence and timestamp follow
               the round, not the cycled frame, so they keep advancing by 1 and by 320 when the
               audio starts over. */
            rtpHeader(p, (uint16_t)(1000 + r), (uint32_t)(5000 + r * BLOCK), 0x5eed0000u + (uint32_t)t);
            for (int k = 0; k < portCount; k++)
            {
                /* Talker t gets port PORT + t for each PORT given, so the ranges of two receivers
                   must lie at least TALKERS apart. */
                struct sockaddr_in to = loopbackPort(ports[k] + t);
                sendto(fd, p, (size_t)sizes[r % FRAMES] + 12, 0, (struct sockaddr*)&to, sizeof to);
            }
        }
        sleepUntil(&due, 20000000L);
    }
    close(fd);
    return 0;
}

/* ---- bare receiver -------------------------------------------------------------------------- */

typedef struct
{
    int fd;
    OpusDecoder* dec;
    /* Room for 120 ms, the longest an Opus packet can hold, at 16 kHz. */
    int16_t pcm[BLOCK * 6];
    int samples;
} BareTalker;

/* One 20 ms block of every talker's latest decoded audio, summed and clipped; each talker's audio is
   used once. Answers how many talkers were heard. */
static long mixTalkers(int16_t* mix, BareTalker* talkers, int count)
{
    long heard = 0;
    memset(mix, 0, BLOCK * sizeof mix[0]);
    for (int t = 0; t < count; t++)
    {
        /* Stops at whichever ends first, the decoded audio or the block. Samples past 320 are
           discarded when the count is reset below. */
        for (int s = 0; s < talkers[t].samples && s < BLOCK; s++)
        {
            /* Added as int and clipped after each talker: 30000 + 5000 gives 35000, which is
               stored as 32767. */
            int v = mix[s] + talkers[t].pcm[s];
            mix[s] = (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
        }
        if (talkers[t].samples > 0)
            heard++;
        talkers[t].samples = 0;
    }
    return heard;
}

static int runBareReceiver(int count, int port, double warmup, double window)
{
    /* Static, which also starts each talker with zero samples, so one that has not yet been heard
       adds nothing to the mix. */
    static BareTalker talkers[MAX_TALKERS];
    int16_t mix[BLOCK];
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    struct itimerspec period = {{0, 20000000L}, {0, 20000000L}};
    struct epoll_event ev;
    Usage a, b;
    long heard = 0, heardAtStart = 0;
    int measuring = 0;
    double start, end;

    for (int i = 0; i < count; i++)
    {
        int err = 0;
        talkers[i].fd = udpSocket(port + i);
        talkers[i].dec = opus_decoder_create(RATE, 1, &err);
        /* The registration is level-triggered: data left in a socket is reported again by the next
           wait. The index travels with the event, so no search by descriptor is needed. */
        ev.events = EPOLLIN;
        ev.data.u32 = (uint32_t)i;
        epoll_ctl(ep, EPOLL_CTL_ADD, talkers[i].fd, &ev);
    }
    timerfd_settime(tfd, 0, &period, NULL);
    ev.events = EPOLLIN;
    /* Marks the timer. It cannot collide with a talker's index, which stays below MAX_TALKERS. */
    ev.data.u32 = UINT32_MAX;
    epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev);

    start = nowSeconds() + warmup;
    end = start + window;
    for (;;)
    {
        struct epoll_event events[64];
        /* Waits without a timeout. The timer wakes the loop every 20 ms, so the window's start and
           end are noticed even when no datagram arrives. */
        int n = epoll_wait(ep, events, 64, -1);
        for (int i = 0; i < n; i++)
        {
            if (events[i].data.u32 == UINT32_MAX)
            {
                uint64_t expirations;
                /* Reading clears the timer, which would otherwise keep reporting itself ready.
                   However many periods have expired, one block is mixed. */
                if (read(tfd, &expirations, sizeof expirations) < 0)
                    continue;
                heard += mixTalkers(mix, talkers, count);
                continue;
            }
            BareTalker* t = &talkers[events[i].data.u32];
            uint8_t pkt[1500];
            ssize_t len;
            /* Drains the socket until it would block. A datagram of 12 bytes or fewer has no
               payload and ends the loop; anything behind it is picked up by the next wait. */
            while ((len = recv(t->fd, pkt, sizeof pkt, 0)) > 12)
            {
                int got = opus_decode(t->dec, pkt + 12, (opus_int32)(len - 12), t->pcm, BLOCK * 6, 0);
                /* Replaces the previous audio, so of two packets that arrive between ticks the
                   later one is mixed. A packet that fails to decode leaves the earlier audio in
                   place. */
                if (got > 0)
                    t->samples = got;
            }
        }
        if (!measuring && nowSeconds() >= start)
        {
            sample(&a);
            heardAtStart = heard;
            measuring = 1;
        }
        else if (measuring && nowSeconds() >= end)
            break;
    }
    sampleEnd(&b);
    /* Frames are counted per talker and tick: 100 talkers heard throughout a 10 second window come
       to about 50000. */
    report("bare-rx", count, &a, &b, heard - heardAtStart);
    return 0;
}

/* ---- bare transmitter ----------------------------------------------------------------------- */

static int runBareTransmitter(int port, double warmup, double window)
{
    int16_t pcm[RATE];
    uint8_t pkt[1500];
    OpusEncoder* enc = engineLikeEncoder();
    int fd = udpSocket(0);
    /* Blocking, unlike the receiver's timer, because the read below is where this loop sleeps. */
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    struct itimerspec period = {{0, 20000000L}, {0, 20000000L}};
    struct sockaddr_in to = loopbackPort(port);
    Usage a, b;
    long sent = 0, sentAtStart = 0;
    int measuring = 0;
    double start, end;

    /* Keeps the family and port set above and replaces the loopback address. */
    inet_pton(AF_INET, TX_ADDRESS, &to.sin_addr);
    voiceLike(pcm, RATE);
    timerfd_settime(tfd, 0, &period, NULL);
    start = nowSeconds() + warmup;
    end = start + window;
    for (long r = 0;; r++)
    {
        uint64_t expirations;
        int n;
        /* Returns once per expiry or group of missed ones, so a late loop sends one frame and does
           not make up the rest. */
        if (read(tfd, &expirations, sizeof expirations) < 0)
            continue;
        n = opus_encode(enc, pcm + (r % FRAMES) * BLOCK, BLOCK, pkt + 12, (opus_int32)sizeof pkt - 12);
        if (n > 0)
        {
            /* Sequence and timestamp come from the round, so a frame that could not be encoded
               shows up as a gap in both. */
            rtpHeader(pkt, (uint16_t)r, (uint32_t)(r * BLOCK), 0x7e570001u);
            if (sendto(fd, pkt, (size_t)n + 12, 0, (struct sockaddr*)&to, sizeof to) > 0)
                sent++;
        }
        if (!measuring && nowSeconds() >= start)
        {
            sample(&a);
            sentAtStart = sent;
            measuring = 1;
        }
        else if (measuring && nowSeconds() >= end)
            break;
    }
    sampleEnd(&b);
    report("bare-tx", 1, &a, &b, sent - sentAtStart);
    opus_encoder_destroy(enc);
    return 0;
}

/* ---- the bare work in the engine's thread shape ---------------------------------------------- */

/* The engine's threads hand work on at fixed places: a datagram goes from the socket reader to the
   engine queue, a speaker read waits for the engine queue to mix, a microphone block goes to the
   engine queue, the send tick comes from a timer thread of its own through the engine queue, and a
   packet leaves from the connection's sender thread. The shaped roles do the bare roles' work with
   those hand-overs and nothing else, so they show what the hand-overs alone cost on this machine. */

enum { JOB_PACKET, JOB_MIX, JOB_MIC, JOB_TICK, JOB_SEND, JOB_STOP };

/* One hand-over, with its data copied in so that the giver can reuse its buffer at once. The data
   holds a datagram or a microphone block of 640 bytes. It follows three ints, which leaves it
   aligned well enough to be read as 16-bit samples. */
typedef struct
{
    int kind;
    int talker;
    int length;
    uint8_t data[1500];
} Job;

#define JOB_SLOTS 1024

/* A thread's inbox, handed over as the engine's queues do: a lock, a condition and a count of
   sleepers, signalled after the unlock and only when the owner sleeps. */
typedef struct
{
    pthread_mutex_t lock;
    pthread_cond_t ready;
    int sleepers;
    /* Both only ever count up; the slot is the count modulo JOB_SLOTS. The difference tail - head
       stays right when they wrap, since the number of slots is a power of two. */
    unsigned head, tail;
    Job jobs[JOB_SLOTS];
} Inbox;

static void inboxInit(Inbox* q)
{
    pthread_mutex_init(&q->lock, NULL);
    pthread_cond_init(&q->ready, NULL);
    q->sleepers = 0;
    q->head = q->tail = 0;
}

/* Copies a job in without ever waiting for room: when 1024 jobs are already queued, the new one is
   dropped. Pass a length of 0 for jobs that carry no data. */
static void inboxPut(Inbox* q, int kind, int talker, const uint8_t* data, int length)
{
    int wake;
    pthread_mutex_lock(&q->lock);
    if (q->tail - q->head < JOB_SLOTS)
    {
        Job* j = &q->jobs[q->tail++ % JOB_SLOTS];
        j->kind = kind;
        j->talker = talker;
        j->length = length;
        if (length > 0)
            memcpy(j->data, data, (size_t)length);
    }
    /* Read under the lock. A taker checks for jobs and counts itself as a sleeper under that same
       lock, so it either sees this job or is seen here and signalled. */
    wake = q->sleepers > 0;
    pthread_mutex_unlock(&q->lock);
    if (wake)
        pthread_cond_signal(&q->ready);
}

static void inboxTake(Inbox* q, Job* out)
{
    pthread_mutex_lock(&q->lock);
    /* A loop, because a condition wait can return without a signal. Jobs come out in the order
       they went in. */
    while (q->head == q->tail)
    {
        q->sleepers++;
        pthread_cond_wait(&q->ready, &q->lock);
        q->sleepers--;
    }
    *out = q->jobs[q->head++ % JOB_SLOTS];
    /* The job has been copied out by now, so its slot may be reused as soon as the lock is
       released. */
    pthread_mutex_unlock(&q->lock);
}

/* One speaker read's answer: the host sleeps on it until the queue has mixed. */
typedef struct
{
    pthread_mutex_t lock;
    pthread_cond_t done;
    /* Remembers a mix that finishes before the host begins to wait; a signal alone would be lost
       then. The host clears it, and asks for one mix at a time. */
    int ready;
} Answer;

static Inbox g_queue, g_sender;
static Answer g_mixed;
/* Filled before the threads start. After that the reader uses the descriptors, and the queue
   thread alone touches the decoders and the decoded audio, so the entries need no lock. */
static BareTalker g_shapedTalkers[MAX_TALKERS];
static int g_shapedCount;
/* Changed by the queue thread while it serves a mix. The host reads it between mixes, after taking
   the lock under which the last one was announced. */
static long g_shapedHeard;
static atomic_int g_shapedStop;
static atomic_long g_shapedSent;

/* arg: the transmitter's encoder, or null for the receiver. */
static void* shapedQueueThread(void* arg)
{
    OpusEncoder* enc = arg;
    Job job;
    /* Encoded packets waiting for a send tick. The microphone and the tick run on separate clocks,
       and the ring takes up the difference between them. */
    uint8_t pending[8][1500];
    int pendingLength[8];
    unsigned pendingHead = 0, pendingTail = 0;
    uint16_t seq = 0;
    pthread_setname_np(pthread_self(), "shapedQueue");
    for (;;)
    {
        inboxTake(&g_queue, &job);
        if (job.kind == JOB_STOP)
            break;
        if (job.kind == JOB_PACKET)
        {
            BareTalker* t = &g_shapedTalkers[job.talker];
            int got = opus_decode(t->dec, job.data + 12, job.length - 12, t->pcm, BLOCK * 6, 0);
            if (got > 0)
                t->samples = got;
        }
        else if (job.kind == JOB_MIX)
        {
            int16_t mix[BLOCK];
            /* Done before ready is set, so the host finds the new count once it has been woken. */
            g_shapedHeard += mixTalkers(mix, g_shapedTalkers, g_shapedCount);
            pthread_mutex_lock(&g_mixed.lock);
            g_mixed.ready = 1;
            pthread_mutex_unlock(&g_mixed.lock);
            pthread_cond_signal(&g_mixed.done);
        }
        else if (job.kind == JOB_MIC && pendingTail - pendingHead < 8)
        {
            int n = opus_encode(enc, (const int16_t*)job.data, BLOCK, pending[pendingTail % 8] + 12, 1500 - 12);
            if (n > 0)
            {
                rtpHeader(pending[pendingTail % 8], seq, (uint32_t)seq * BLOCK, 0x7e570002u);
                seq++;
                pendingLength[pendingTail++ % 8] = n + 12;
            }
        }
        else if (job.kind == JOB_TICK && pendingHead != pendingTail)
        {
            /* The packet is copied into the sender's inbox, so its place in the ring is free
               straight away. */
            inboxPut(&g_sender, JOB_SEND, 0, pending[pendingHead % 8], pendingLength[pendingHead % 8]);
            pendingHead++;
        }
    }
    return NULL;
}

static void* shapedReaderThread(void* arg)
{
    int ep = *(int*)arg;
    pthread_setname_np(pthread_self(), "shapedReader");
    while (!atomic_load(&g_shapedStop))
    {
        struct epoll_event events[64];
        /* The 100 ms limit lets the thread notice the stop flag when no datagrams arrive. */
        int n = epoll_wait(ep, events, 64, 100);
        for (int i = 0; i < n; i++)
        {
            const int talker = (int)events[i].data.u32;
            uint8_t pkt[1500];
            ssize_t len;
            while ((len = recv(g_shapedTalkers[talker].fd, pkt, sizeof pkt, 0)) > 12)
                inboxPut(&g_queue, JOB_PACKET, talker, pkt, (int)len);
        }
    }
    return NULL;
}

static int runShapedReceiver(int count, int port, double warmup, double window)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    pthread_t queue, reader;
    struct timespec due;
    Usage a, b;
    long heardAtStart;
    double start, end;

    inboxInit(&g_queue);
    pthread_mutex_init(&g_mixed.lock, NULL);
    pthread_cond_init(&g_mixed.done, NULL);
    g_shapedCount = count;
    for (int i = 0; i < count; i++)
    {
        int err = 0;
        struct epoll_event ev;
        g_shapedTalkers[i].fd = udpSocket(port + i);
        g_shapedTalkers[i].dec = opus_decoder_create(RATE, 1, &err);
        ev.events = EPOLLIN;
        ev.data.u32 = (uint32_t)i;
        epoll_ctl(ep, EPOLL_CTL_ADD, g_shapedTalkers[i].fd, &ev);
    }
    pthread_create(&queue, NULL, shapedQueueThread, NULL);
    /* The thread reads the descriptor through this pointer. The variable stays valid because this
       function joins the thread before it returns. */
    pthread_create(&reader, NULL, shapedReaderThread, &ep);

    clock_gettime(CLOCK_MONOTONIC, &due);
    start = nowSeconds() + warmup;
    end = start + window;
    /* Zero means the window has not been opened yet; the first sample stores a time there, and so
       is taken once. */
    a.wall = 0;
    heardAtStart = 0;
    for (;;)
    {
        const double now = nowSeconds();
        if (a.wall == 0 && now >= start)
        {
            sample(&a);
            pthread_mutex_lock(&g_mixed.lock);
            heardAtStart = g_shapedHeard;
            pthread_mutex_unlock(&g_mixed.lock);
        }
        if (now >= end)
            break;
        /* The speaker read: the mix is the queue's, and the host waits for it. */
        inboxPut(&g_queue, JOB_MIX, 0, NULL, 0);
        pthread_mutex_lock(&g_mixed.lock);
        /* The host sleeps here until the queue has worked through the packets ahead of the request
           and then mixed, which is the hand-over being measured. */
        while (!g_mixed.ready)
            pthread_cond_wait(&g_mixed.done, &g_mixed.lock);
        g_mixed.ready = 0;
        pthread_mutex_unlock(&g_mixed.lock);
        sleepUntil(&due, 20000000L);
    }
    /* Taken while the threads still run: a thread that has ended is gone from /proc, and its time
       with it. */
    sampleEnd(&b);
    pthread_mutex_lock(&g_mixed.lock);
    /* From here on the variable holds the number heard within the window. */
    heardAtStart = g_shapedHeard - heardAtStart;
    pthread_mutex_unlock(&g_mixed.lock);
    report("shaped-rx", count, &a, &b, heardAtStart);
    atomic_store(&g_shapedStop, 1);
    /* The reader may still add packets behind this job. Nobody takes them, and since putting never
       waits, the reader can still reach its exit. */
    inboxPut(&g_queue, JOB_STOP, 0, NULL, 0);
    pthread_join(reader, NULL);
    pthread_join(queue, NULL);
    return 0;
}

/* Keeps its own 20 ms schedule, separate from the microphone loop's, and sleeps before the first
   tick. */
static void* shapedTickThread(void* arg)
{
    struct timespec due;
    (void)arg;
    pthread_setname_np(pthread_self(), "shapedTick");
    clock_gettime(CLOCK_MONOTONIC, &due);
    while (!atomic_load(&g_shapedStop))
    {
        sleepUntil(&due, 20000000L);
        inboxPut(&g_queue, JOB_TICK, 0, NULL, 0);
    }
    return NULL;
}

/* arg is the destination, held on the transmitter's stack until this thread is joined. Sends are
   counted here, after sendto accepts them, so packets still queued are not included. */
static void* shapedSenderThread(void* arg)
{
    const struct sockaddr_in* to = arg;
    int fd = udpSocket(0);
    Job job;
    pthread_setname_np(pthread_self(), "shapedSender");
    for (;;)
    {
        inboxTake(&g_sender, &job);
        if (job.kind == JOB_STOP)
            break;
        if (sendto(fd, job.data, (size_t)job.length, 0, (const struct sockaddr*)to, sizeof *to) > 0)
            atomic_fetch_add(&g_shapedSent, 1);
    }
    close(fd);
    return NULL;
}

static int runShapedTransmitter(int port, double warmup, double window)
{
    int16_t pcm[RATE];
    struct sockaddr_in to = loopbackPort(port);
    OpusEncoder* enc = engineLikeEncoder();
    pthread_t queue, tick, sender;
    struct timespec due;
    Usage a, b;
    long sentAtStart = 0;
    double start, end;

    inet_pton(AF_INET, TX_ADDRESS, &to.sin_addr);
    voiceLike(pcm, RATE);
    inboxInit(&g_queue);
    inboxInit(&g_sender);
    pthread_create(&queue, NULL, shapedQueueThread, enc);
    pthread_create(&sender, NULL, shapedSenderThread, &to);
    pthread_create(&tick, NULL, shapedTickThread, NULL);
    clock_gettime(CLOCK_MONOTONIC, &due);
    start = nowSeconds() + warmup;
    end = start + window;
    a.wall = 0;
    for (long r = 0;; r++)
    {
        const double now = nowSeconds();
        if (a.wall == 0 && now >= start)
        {
            sample(&a);
            sentAtStart = atomic_load(&g_shapedSent);
        }
        if (now >= end)
            break;
        /* The microphone write: the block is copied to the queue, which encodes it. */
        inboxPut(&g_queue, JOB_MIC, 0, (const uint8_t*)(pcm + (r % FRAMES) * BLOCK), BLOCK * 2);
        sleepUntil(&due, 20000000L);
    }
    sampleEnd(&b);
    report("shaped-tx", 1, &a, &b, atomic_load(&g_shapedSent) - sentAtStart);
    atomic_store(&g_shapedStop, 1);
    /* The threads end in the order the work flows. With the tick thread gone, nothing follows the
       queue's stop job; with the queue thread gone, the encoder is unused and no packet can arrive
       behind the sender's stop job. */
    pthread_join(tick, NULL);
    inboxPut(&g_queue, JOB_STOP, 0, NULL, 0);
    pthread_join(queue, NULL);
    opus_encoder_destroy(enc);
    inboxPut(&g_sender, JOB_STOP, 0, NULL, 0);
    pthread_join(sender, NULL);
    return 0;
}

/* ---- the engine ----------------------------------------------------------------------------- */

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
/* Shared by all the counters below, hence the broadcast in bump and the test of the waiter's own
   counter in waitCount. */
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
/* Raised by the engine's callbacks under g_lock and never reset, so a target given to waitCount is
   a total since the process began. */
static int g_created, g_createFailed, g_connected, g_txStarted;

/* The instance is 0 while the device is not running. It is atomic because the control callback
   sets it while the feeding loop reads it. */
typedef struct
{
    int16_t id;
    _Atomic int16_t instance;
} Device;

static Device g_mic, g_speaker;

static void bump(int* counter)
{
    pthread_mutex_lock(&g_lock);
    (*counter)++;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

static void onCreated(const char* id, const char* extra) { (void)id; (void)extra; bump(&g_created); }
static void onCreateFailed(const char* id, const char* extra)
{
    fprintf(stderr, "group %s was not created: %s\n", id, extra ? extra : "");
    bump(&g_createFailed);
}
static void onConnected(const char* id, const char* extra) { (void)id; (void)extra; bump(&g_connected); }
static void onTxStarted(const char* id, const char* extra) { (void)id; (void)extra; bump(&g_txStarted); }

/* Waits until *counter reaches target, for at most ms milliseconds; 1 when it did. */
static int waitCount(const int* counter, int target, int ms)
{
    struct timespec until;
    int ok;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L)
    {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&g_lock);
    while (*counter < target && pthread_cond_timedwait(&g_changed, &g_lock, &until) == 0)
        ;
    /* Tested once more under the lock, so a count that arrives together with the timeout still
       succeeds. */
    ok = *counter >= target;
    pthread_mutex_unlock(&g_lock);
    return ok;
}

/* The engine's orders to both devices arrive here. Creation answers 1 as the instance; starting,
   resuming and restarting record the instance to feed, and stopping, pausing or destroying clears
   it, which makes the 20 ms loops skip their reads or writes. */
static int deviceCtl(int16_t deviceId, int16_t instanceId, SonvekAudioDeviceCtlOp_t op, uintptr_t param)
{
    Device* d = (deviceId == g_mic.id) ? &g_mic : (deviceId == g_speaker.id) ? &g_speaker : NULL;
    (void)param;
    if (d == NULL)
        return SONVEK_AUDIO_DEVICE_GENERAL_ERROR;
    if (op == eadCreateInstance)
        return 1;
    if (op == eadStart || op == eadResume || op == eadRestart)
        d->instance = instanceId;
    else if (op == eadStop || op == eadPause || op == eadDestroyInstance)
        d->instance = 0;
    return SONVEK_AUDIO_DEVICE_RESULT_OK;
}

/* Registers a mono device at RATE and answers its id, which has to be above zero. The hardware id
   doubles as the name, and it is the string createGroups uses to tie a group to the device. */
static int16_t registerDevice(int direction, const char* hardwareId)
{
    char json[256];
    snprintf(json, sizeof json,
             "{\"direction\":%d,\"samplingRate\":%d,\"channels\":1,\"hardwareId\":\"%s\",\"name\":\"%s\"}",
             direction, RATE, hardwareId, hardwareId);
    return sonvekAudioDeviceRegister(json, deviceCtl);
}

static int startEngine(char* dir, size_t dirSize)
{
    char policy[1024];
    SonvekEvents_t events;
    const char* tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    int rc;

    /* The process id keeps engines that run side by side out of each other's data. The caller
       keeps the path for stopEngine. */
    snprintf(dir, dirSize, "%s/sv-real-pace-%d", tmp, (int)getpid());
    snprintf(policy, sizeof policy,
             "{\"dataDirectory\":\"%s\","
             "\"security\":{\"certificate\":{\"certificate\":\"c\",\"key\":\"k\"}},"
             "\"networking\":{\"defaultNic\":\"lo\"},"
             "\"discovery\":{\"ssdp\":{\"enabled\":false},\"sap\":{\"enabled\":false},"
             "\"cistech\":{\"enabled\":false},\"corvane\":{\"enabled\":false},\"trellisware\":{\"enabled\":false}},"
             "\"timelines\":{\"enabled\":false}}",
             dir);
    memset(&events, 0, sizeof events);
    events.PFN_SONVEK_GROUP_CREATED = onCreated;
    events.PFN_SONVEK_GROUP_CREATE_FAILED = onCreateFailed;
    events.PFN_SONVEK_GROUP_CONNECTED = onConnected;
    events.PFN_SONVEK_GROUP_TX_STARTED = onTxStarted;
    sonvekSetLogLevel(SONVEK_LOG_LEVEL_ERROR);
    /* The callbacks are registered before the engine is initialized and started. The chain stops
       at the first step that fails and leaves that step's code in rc. */
    if ((rc = sonvekRegisterEventCallbacks(&events)) != SONVEK_RESULT_OK ||
        (rc = sonvekInitialize(policy, "{\"userId\":\"real-pace\",\"displayName\":\"real-pace\"}", tmp)) !=
            SONVEK_RESULT_OK ||
        (rc = sonvekStart()) != SONVEK_RESULT_OK)
    {
        fprintf(stderr, "the engine did not start: %d\n", rc);
        return 0;
    }
    if ((g_mic.id = registerDevice(1, "real-pace-mic")) <= 0 ||
        (g_speaker.id = registerDevice(2, "real-pace-speaker")) <= 0)
    {
        fprintf(stderr, "sonvekAudioDeviceRegister failed\n");
        return 0;
    }
    return 1;
}

/* The directory is removed after the shutdown, when the engine no longer needs its files. */
static void stopEngine(const char* dir)
{
    char cmd[512];
    sonvekStop();
    sonvekShutdown();
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
    if (system(cmd) != 0)
        fprintf(stderr, "could not remove %s\n", dir);
}

/* Unicast audio groups: each receives on its own port of 127.0.0.1. */
static int createGroups(int count, int port, int txPort)
{
    for (int i = 0; i < count; i++)
    {
        char json[1024], id[32];
        snprintf(id, sizeof id, "pace-%d", i);
        snprintf(json, sizeof json,
                 "{\"id\":\"%s\",\"type\":1,\"name\":\"%s\","
                 "\"rx\":{\"address\":\"127.0.0.1\",\"port\":%d},"
                 "\"tx\":{\"address\":\"" TX_ADDRESS "\",\"port\":%d},"
                 "\"txAudio\":{\"encoder\":%d,\"framingMs\":20,\"enabled\":true},"
                 "\"audio\":{\"enabled\":true,\"inputHardwareId\":\"real-pace-mic\","
                 "\"outputHardwareId\":\"real-pace-speaker\"},"
                 "\"timeline\":{\"enabled\":false}}",
                 id, id, port + i, txPort, OPUS_CODER);
        /* A group has to be reported as created before it is joined. A failed creation does not
           raise this counter, so it ends here after ten seconds. */
        if (sonvekCreateGroup(json) != SONVEK_RESULT_OK || !waitCount(&g_created, i + 1, 10000))
        {
            fprintf(stderr, "group %s was not created\n", id);
            return 0;
        }
        if (sonvekJoinGroup(id) != SONVEK_RESULT_OK)
        {
            fprintf(stderr, "group %s was not joined\n", id);
            return 0;
        }
    }
    /* Connections are awaited together after the last join, so that the groups can connect side by
       side. */
    if (!waitCount(&g_connected, count, 30000))
    {
        fprintf(stderr, "%d of %d groups connected\n", g_connected, count);
        return 0;
    }
    return 1;
}

static int blockHasSound(const int16_t* block, int n)
{
    for (int i = 0; i < n; i++)
        if (block[i] != 0)
            return 1;
    return 0;
}

static int runEngineReceiver(int count, int port, double warmup, double window)
{
    char dir[256];
    int16_t block[BLOCK];
    struct timespec due;
    Usage a, b;
    long heard = 0;
    double start, end;

    /* The transmit port is the first one above the range the groups receive on. */
    if (!startEngine(dir, sizeof dir) || !createGroups(count, port, port + count))
        return 1;
    clock_gettime(CLOCK_MONOTONIC, &due);
    start = nowSeconds() + warmup;
    end = start + window;
    /* The speaker is read during the warm-up too, so the window opens on an engine already running
       at its steady pace. */
    while (nowSeconds() < start)
    {
        int16_t instance = g_speaker.instance;
        if (instance)
            sonvekAudioDeviceReadBuffer(g_speaker.id, instance, block, BLOCK);
        sleepUntil(&due, 20000000L);
    }
    sample(&a);
    while (nowSeconds() < end)
    {
        /* Read once into a local, so that the test and the call use the same instance even if the
           callback changes it in between. */
        int16_t instance = g_speaker.instance;
        int16_t n = instance ? sonvekAudioDeviceReadBuffer(g_speaker.id, instance, block, BLOCK) : 0;
        /* Counts mixed blocks with any sound, at most one per 20 ms however many groups play:
           about 500 in 10 seconds. The bare receivers count each talker instead. */
        if (n > 0 && blockHasSound(block, n))
            heard++;
        sleepUntil(&due, 20000000L);
    }
    sampleEnd(&b);
    report("engine-rx", count, &a, &b, heard);
    stopEngine(dir);
    return 0;
}

static int runEngineTransmitter(int port, double warmup, double window)
{
    char dir[256];
    int16_t pcm[RATE];
    struct timespec due;
    Usage a, b;
    long fed = 0;
    double start, end;

    voiceLike(pcm, RATE);
    /* The group receives on port + 1 and transmits to port. */
    if (!startEngine(dir, sizeof dir) || !createGroups(1, port + 1, port))
        return 1;
    /* Transmission must have begun before the microphone is fed, so that the window measures
       sending and not the setup. The name is the one createGroups gives its first group. */
    if (sonvekBeginGroupTx("pace-0", 0, 0) != SONVEK_RESULT_OK || !waitCount(&g_txStarted, 1, 10000))
    {
        fprintf(stderr, "the group did not begin to transmit\n");
        return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &due);
    start = nowSeconds() + warmup;
    end = start + window;
    for (long r = 0;; r++)
    {
        int16_t instance = g_mic.instance;
        double now = nowSeconds();
        /* Here fed serves as a flag: 0 before the window and 1 once it is open. The first pass is
           skipped, so the opening sample is never taken before one write has been tried. */
        if (now >= start && fed == 0 && r > 0)
        {
            sample(&a);
            fed = 1;
        }
        if (now >= end)
            break;
        /* Writes count once the window is open, and only when the engine accepts the block. */
        if (instance &&
            sonvekAudioDeviceWriteBuffer(g_mic.id, instance, pcm + (r % FRAMES) * BLOCK, BLOCK) ==
                SONVEK_AUDIO_DEVICE_RESULT_OK &&
            fed > 0)
            fed++;
        sleepUntil(&due, 20000000L);
    }
    sampleEnd(&b);
    /* Takes off the 1 that marked the window as open: 500 accepted blocks leave fed at 501 and are
       reported as 500. */
    report("engine-tx", 1, &a, &b, fed - 1);
    sonvekEndGroupTx("pace-0");
    stopEngine(dir);
    return 0;
}

/* Picks the role by name and by its exact number of operands; four operands make argc 6. Whatever
   does not fit prints the usage and exits with 2, while a role that fails to run exits with 1. */
int main(int argc, char** argv)
{
    const char* role = argc > 1 ? argv[1] : "";
    if (strcmp(role, "send") == 0 && argc >= 5)
    {
        int ports[8], n = 0;
        /* Takes up to eight ports and ignores the rest. */
        for (int i = 4; i < argc && n < 8; i++)
            ports[n++] = atoi(argv[i]);
        return runSender(atoi(argv[2]), atof(argv[3]), ports, n);
    }
    if (strcmp(role, "engine-rx") == 0 && argc == 6)
        return runEngineReceiver(atoi(argv[2]), atoi(argv[3]), atof(argv[4]), atof(argv[5]));
    /* The count is checked here because the receiver indexes its static table without a check of
       its own. */
    if (strcmp(role, "bare-rx") == 0 && argc == 6 && atoi(argv[2]) <= MAX_TALKERS)
        return runBareReceiver(atoi(argv[2]), atoi(argv[3]), atof(argv[4]), atof(argv[5]));
    if (strcmp(role, "engine-tx") == 0 && argc == 5)
        return runEngineTransmitter(atoi(argv[2]), atof(argv[3]), atof(argv[4]));
    if (strcmp(role, "bare-tx") == 0 && argc == 5)
        return runBareTransmitter(atoi(argv[2]), atof(argv[3]), atof(argv[4]));
    if (strcmp(role, "shaped-rx") == 0 && argc == 6 && atoi(argv[2]) <= MAX_TALKERS)
        return runShapedReceiver(atoi(argv[2]), atoi(argv[3]), atof(argv[4]), atof(argv[5]));
    if (strcmp(role, "shaped-tx") == 0 && argc == 5)
        return runShapedTransmitter(atoi(argv[2]), atof(argv[3]), atof(argv[4]));
    fprintf(stderr,
            "usage: %s send TALKERS SECONDS PORT [PORT...] | engine-rx GROUPS PORT WARMUP WINDOW |\n"
            "       bare-rx SOCKETS PORT WARMUP WINDOW | engine-tx PORT WARMUP WINDOW | bare-tx PORT WARMUP WINDOW |\n"
            "       shaped-rx SOCKETS PORT WARMUP WINDOW | shaped-tx PORT WARMUP WINDOW\n",
            argv[0]);
    return 2;
}
