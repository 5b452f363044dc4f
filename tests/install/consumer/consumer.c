/* A program of another project: built against an installed prefix only, as C and as C++. It prints
 * the callback table's size and the place of its last field, which must agree between the two. */
#include "SonvekConstants.h"
#include "SonvekInterface.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    SonvekEvents_t events;
    const char* version;
    memset(&events, 0, sizeof(events));
    version = sonvekGetVersion();
    if (version == NULL || version[0] == '\0')
    {
        fprintf(stderr, "no version from the library\n");
        return 1;
    }
    printf("layout %zu %zu\n", sizeof(SonvekEvents_t),
           offsetof(SonvekEvents_t, PFN_SONVEK_ENGINE_AUDIO_DEVICE_EVENT));
    return 0;
}
