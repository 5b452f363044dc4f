// The bridge service as a program: the C API's load-time set-up and teardown, which the shared
// library runs when it is mapped and unmapped, around one run of the service's entry.
#include "ProductEntry.h"
#include "SonvekApiLifecycle.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (!SonvekApi::libraryInit())
    {
        printf("ERROR: Platform initialization failed!\n");
        return 1;
    }
    int rc = startProduct(argc, argv);
    SonvekApi::libraryUnload();
    return rc;
}
