// Stands in for the bridge service's process entry until it is built: it refuses to run, so a Java
// host that starts the bridge service sees it stop at once with a failure code.
#include "ILogger.h"
#include "ProductEntry.h"

int startProduct(int /*argc*/, char** /*argv*/)
{
    if (g_logger) g_logger->e("main", "the bridge service's entry is not part of this build");
    return 1;
}
