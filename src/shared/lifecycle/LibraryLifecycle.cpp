/*
 * Brings the library's process-wide state up and down in a fixed order. initialize creates the
 * globals, starts the platform, publishes the logger, lets environment variables override settings
 * and then starts cryptography; deinitialize takes these down again. A plain flag makes repeated
 * calls harmless, but no lock is taken, so the two must not run at the same time.
 */
#include "LibraryLifecycle.h"

#include "CertStore.h"
#include "CertStoreLoaderHooks.h"
#include "ConsoleLogger.h"
#include "Crypto.h"
#include "CryptoTls.h"
#include "GlobalVars.h"
#include "LoadableModule.h"
#include "PlatformServices.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

bool g_forceCrashOnTx = false;
bool g_forceCrashOnRx = false;

namespace
{
    bool g_libraryInitialized = false;

    constexpr size_t ENV_BUFFER_SIZE = 2048;

    bool startsWithYes(const char* s)
    {
        return s[0] == 'y' || s[0] == 'Y';
    }

    // Needs g_logger and g_globalVars in place, since it writes through both without a test. Where
    // copyEnvVar answers false, the setting stays as it was.
    void applyEnvironment()
    {
        char buff[ENV_BUFFER_SIZE];

        memset(buff, 0, sizeof(buff));
        if (Utils::copyEnvVar("SONVEK_LOG_LEVEL", buff, sizeof(buff)) && buff[0] != 0)
        {
            int level = atoi(buff);
            // A number outside the logger's range is ignored and the level stays unchanged.
            if (level >= ILogger::fatal && level <= ILogger::debug)
            {
                g_logger->setMaxLevel(static_cast<ILogger::Level>(level));
            }
        }

        memset(buff, 0, sizeof(buff));
        if (Utils::copyEnvVar("SONVEK_LOG_SYSLOG", buff, sizeof(buff)))
        {
            // Replaces the choice made from options.syslogOn; a value that does not begin with y
            // or Y turns syslog off.
            g_logger->setSyslogEnabled(startsWithYes(buff));
        }

        memset(buff, 0, sizeof(buff));
        if (Utils::copyEnvVar("SONVEK_FORCE_CRASH_ON_TX", buff, sizeof(buff)))
        {
            g_forceCrashOnTx = startsWithYes(buff);
        }

        memset(buff, 0, sizeof(buff));
        if (Utils::copyEnvVar("SONVEK_FORCE_CRASH_ON_RX", buff, sizeof(buff)))
        {
            g_forceCrashOnRx = startsWithYes(buff);
        }

        memset(buff, 0, sizeof(buff));
        if (Utils::copyEnvVar("SONVEK_LOG_ARGS_CLASSES", buff, sizeof(buff)) && buff[0] != 0)
        {
            std::string classes(buff);
            for (char& c : classes)
            {
                // The cast to unsigned char matters because toupper is undefined for negative
                // values, which a plain char may hold.
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            }
            g_globalVars->classesForLogArg = classes;
        }
    }
}

namespace LibraryLifecycle
{
    // "/a;;/b" gives "/a" and "/b": the second separator is found at start itself, so end equals
    // start and nothing is added.
    std::vector<std::string> splitLocations(const std::string& text)
    {
        std::vector<std::string> rc;
        size_t start = 0;
        while (start <= text.size())
        {
            size_t sep = text.find(';', start);
            size_t end = (sep == std::string::npos) ? text.size() : sep;
            if (end > start)
            {
                rc.push_back(text.substr(start, end - start));
            }
            if (sep == std::string::npos)
            {
                break;
            }
            start = sep + 1;
        }
        return rc;
    }

    bool initialize(const Options_t& options)
    {
        if (g_libraryInitialized)
        {
            return true;
        }
        g_globalVars = new GlobalVars();
        if (!PlatformInit())
        {
            // Only the globals exist at this point, and the flag is still false, so a later call
            // tries again from the beginning.
            delete g_globalVars;
            g_globalVars = nullptr;
            return false;
        }
        g_libraryInitialized = true;

        ConsoleLogger* logger = new ConsoleLogger(options.loggerName);
        logger->enable();
        logger->setSyslogEnabled(options.syslogOn);
        // Published only after it is enabled and configured, and before applyEnvironment, which
        // adjusts it through this pointer.
        g_logger = logger;

        applyEnvironment();

        Crypto::initialize(certStoreLoadCertificatePemIntoString, certStoreLoadPrivateKeyPemIntoString);
        Crypto::setCaBundles(nullptr);

        std::string locations = Utils::getEnvString("SONVEK_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", "");
        if (!locations.empty())
        {
            std::vector<std::string> list = splitLocations(locations);
            Crypto::setCaBundles(&list);
        }
        return true;
    }

    void deinitialize()
    {
        if (!g_libraryInitialized)
        {
            return;
        }
        // Cleared first, so a second call returns at once and a later initialize builds everything
        // anew.
        g_libraryInitialized = false;

        // Closing a library can run its own finalizers, so this comes while the logger and the
        // globals still exist.
        LoadableModule::closeKeptLibraries();

        if (g_globalVars != nullptr && g_globalVars->certStore != nullptr)
        {
            // This only empties the store; the object itself goes with g_globalVars at the end.
            g_globalVars->certStore->clear();
        }
        Crypto::deinitialize();

        ILogger* logger = g_logger;
        // The global is reset before the delete, so it never points at a destroyed logger.
        g_logger = nullptr;
        delete logger;

        PlatformDeinit();

        delete g_globalVars;
        g_globalVars = nullptr;
    }

    bool isInitialized()
    {
        return g_libraryInitialized;
    }
}
