/*
 * Builds a small loadable module whose exported entry hands the loader a table of operations made
 * of plain static functions. The entry first saves the engine's logger, and the initialize and log
 * operations call through it, so they work only after the entry has run. What the entry saw, the
 * engine table's size and the buffer's size, travels back in the same table for a test to check.
 */
#include "TestLm.h"

#include <stdlib.h>
#include <string.h>

#ifndef SV_TEST_LM_ENTRY_RESULT
#define SV_TEST_LM_ENTRY_RESULT 0
#endif
/* What a second build of the module adds to its line, so a test tells which file was loaded. */
#ifndef SV_TEST_LM_BUILD_NOTE
#define SV_TEST_LM_BUILD_NOTE ""
#endif

static PFN_SONVEK_LM_LOGGER logger;

static int initializeModule(const char* configurationJson)
{
    logger(3, "TestLm", "initialized with %s" SV_TEST_LM_BUILD_NOTE, configurationJson);
    return 0;
}

static int deinitializeModule(void)
{
    return 0;
}

static const char* getModuleDescriptor(void)
{
    return "{\"rtpPayloadType\":101,\"samplingRate\":8000,\"channels\":1,\"rtpTsMultiplier\":1}";
}

static SONVEK_HANDLE createInstance(const char* instanceJson)
{
    /* JSON text containing "encoder" gives handle 7; null or other text gives 0. */
    return (instanceJson != NULL && strstr(instanceJson, "encoder") != NULL) ? 7 : 0;
}

static void noop(SONVEK_HANDLE hnd)
{
    (void)hnd;
}

static const char* getInstanceDescriptor(SONVEK_HANDLE hnd)
{
    (void)hnd;
    return "{}";
}

static void logAt(int level, const char* text)
{
    /* The text is an argument, not the format, so its own percent signs print unchanged; level 3
       with "x" gives "x (3%)". */
    logger(level, "TestLm", "%s (%d%%)", text, level);
}

static void logRepeated(char c, size_t count)
{
    char* s = (char*)malloc(count + 1);
    memset(s, c, count);
    s[count] = 0;
    logger(3, "TestLm", "%s", s);
    free(s);
}

SONVEK_LM_EXPORT uintptr_t SonvekLM_XVT(EngineVT_t* engineVt, void* moduleVtBuffer, size_t moduleVtBufferSize)
{
    TestLmVT_t vt;
    if (moduleVtBufferSize < sizeof(vt))
        return 1;
    memset(&vt, 0, sizeof(vt));
    logger = engineVt->pfnLogger;
    vt.base.vtSize = sizeof(vt);
    vt.base.initializeModule = initializeModule;
    vt.base.deinitializeModule = deinitializeModule;
    vt.base.getModuleDescriptor = getModuleDescriptor;
    vt.base.createInstance = createInstance;
    vt.base.deleteInstance = noop;
    vt.base.getInstanceDescriptor = getInstanceDescriptor;
    vt.base.startInstance = noop;
    vt.base.stopInstance = noop;
    vt.base.pauseInstance = noop;
    vt.base.resumeInstance = noop;
    vt.base.resetInstance = noop;
    vt.seenEngineVtSize = engineVt->vtSize;
    vt.seenBufferSize = moduleVtBufferSize;
    vt.logAt = logAt;
    vt.logRepeated = logRepeated;
    memcpy(moduleVtBuffer, &vt, sizeof(vt));
    /* The buffer is already filled here, also in a build that defines another result. */
    return SV_TEST_LM_ENTRY_RESULT;
}
