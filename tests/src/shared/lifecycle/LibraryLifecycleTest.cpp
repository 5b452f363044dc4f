/*
 * Runs the library's real initialize and deinitialize and checks what they leave in the globals:
 * the logger, GlobalVars with its certificate store, the crash flags and the list of CA bundles.
 * Settings come from environment variables that take effect at the first initialize, so a test
 * sets them before that call. The fixture clears them and tears the library down after each test.
 * A directory shared by the suite holds a self-signed certificate and its key, which the store
 * tests import. One test starts this same binary again to show that a store file written by
 * another process can be opened here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "ApplicationHighResTimerNotification.h"
#include "CertStore.h"
#include "Crypto.h"
#include "CryptoModuleState.h"
#include "GlobalVars.h"
#include "ILogger.h"
#include "LibraryLifecycle.h"
#include "PlatformServices.h"

#include <openssl/x509.h>

namespace
{
    constexpr const char* PASSWORD = "A11A8242A972E442";
    // Carries the store's path to the child process. It is not in VARS, because the child's own
    // SetUp would then clear it before the test body reads it.
    constexpr const char* CHILD_STORE_VAR = "SV_LIFECYCLE_CHILD_STORE";

    std::string readFile(const std::string& fn)
    {
        std::ifstream f(fn, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Leaves the environment and the library as a fresh process has them.
    class LibraryLifecycleTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            // mkdtemp writes the generated name into this array, so it can't be a pointer to a
            // literal.
            char tmpl[] = "/tmp/sv_lifecycle_XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            _dir = tmpl;
            // The files land in the suite's directory because the command changes into it first.
            // -nodes leaves the key unencrypted, so it can be imported without a passphrase, and
            // CN=device is the name that the store tests compare.
            std::string cmd = "cd " + _dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                              "-subj /CN=device -days 30 -keyout device.key -out device.pem 2>/dev/null";
            ASSERT_EQ(system(cmd.c_str()), 0);
        }

        static void TearDownTestSuite()
        {
            std::string cmd = "rm -rf '" + _dir + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }

        void SetUp() override
        {
            for (const char* v : VARS)
                unsetenv(v);
            setenv("SONVEK_LOG_SYSLOG", "n", 1);
        }

        void TearDown() override
        {
            // Runs after tests that never initialised or have already torn down, too, so
            // deinitialize has to accept a second call.
            LibraryLifecycle::deinitialize();
            for (const char* v : VARS)
                unsetenv(v);
            // These flags belong to the whole process; a "Yes" from one test would otherwise reach
            // the next.
            g_forceCrashOnTx = false;
            g_forceCrashOnRx = false;
        }

        static constexpr const char* VARS[] = {
            "SONVEK_LOG_LEVEL", "SONVEK_LOG_SYSLOG", "SONVEK_FORCE_CRASH_ON_TX", "SONVEK_FORCE_CRASH_ON_RX",
            "SONVEK_LOG_ARGS_CLASSES", "SONVEK_TRUSTED_ROOT_CERTIFICATE_LOCATIONS"};
        static std::string _dir;
    };

    std::string LibraryLifecycleTest::_dir;
    // Before C++17 a static constexpr array needs this definition outside the class as soon as it
    // is used by reference, as the range-for loops do.
    constexpr const char* LibraryLifecycleTest::VARS[];
}

TEST_F(LibraryLifecycleTest, InitialiseOnceThenTearDownInReverse)
{
    // Picked so that each value leaves a visible trace: 4 becomes the debug level, the class list
    // is turned to upper case, "Yes" counts despite its capital letter, and empty locations
    // vanish.
    setenv("SONVEK_LOG_LEVEL", "4", 1);
    setenv("SONVEK_LOG_ARGS_CLASSES", "group,bridge-1", 1);
    setenv("SONVEK_FORCE_CRASH_ON_TX", "Yes", 1);
    setenv("SONVEK_FORCE_CRASH_ON_RX", "no", 1);
    setenv("SONVEK_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", ";/a;;/b;", 1);

    ASSERT_TRUE(LibraryLifecycle::initialize());
    ASSERT_NE(g_globalVars, nullptr);
    ASSERT_NE(g_logger, nullptr);
    EXPECT_NE(g_globalVars->certStore, nullptr);
    EXPECT_EQ(g_globalVars->runState.load(), rsStopped);
    EXPECT_TRUE(g_globalVars->networkAvailable.load());
    EXPECT_EQ(g_initializationCount, 1);
    EXPECT_EQ(g_logger->getMaxLevel(), ILogger::debug);
    EXPECT_FALSE(g_logger->isSyslogEnabled());
    EXPECT_EQ(g_globalVars->classesForLogArg, "GROUP,BRIDGE-1");
    EXPECT_TRUE(g_forceCrashOnTx);
    EXPECT_FALSE(g_forceCrashOnRx);
    EXPECT_TRUE(Crypto::isOk());
    EXPECT_EQ(*Crypto::moduleState()._systemCaBundles, (std::vector<std::string>{"/a", "/b"}));

    // Later calls change nothing.
    GlobalVars* gv = g_globalVars;
    ILogger* logger = g_logger;
    // The changed level must not take effect while the library is up. The count stays at 1 as
    // well, so a single deinitialize undoes both calls.
    setenv("SONVEK_LOG_LEVEL", "1", 1);
    EXPECT_TRUE(LibraryLifecycle::initialize());
    EXPECT_EQ(g_globalVars, gv);
    EXPECT_EQ(g_logger, logger);
    EXPECT_EQ(g_logger->getMaxLevel(), ILogger::debug);
    EXPECT_EQ(g_initializationCount, 1);

    LibraryLifecycle::deinitialize();
    EXPECT_EQ(g_logger, nullptr);
    EXPECT_EQ(g_globalVars, nullptr);
    EXPECT_FALSE(Crypto::isOk());
    EXPECT_EQ(g_initializationCount, 0);
    // With everything already gone, a further call must do nothing.
    LibraryLifecycle::deinitialize();

    // A new load starts from scratch; without the variable the platform's bundle is used.
    unsetenv("SONVEK_TRUSTED_ROOT_CERTIFICATE_LOCATIONS");
    setenv("SONVEK_LOG_SYSLOG", "yes", 1);
    ASSERT_TRUE(LibraryLifecycle::initialize());
    EXPECT_TRUE(g_logger->isSyslogEnabled());
    EXPECT_EQ(*Crypto::moduleState()._systemCaBundles,
              std::vector<std::string>{"/etc/ssl/certs/ca-certificates.crt"});
}

TEST_F(LibraryLifecycleTest, TrustedRootLocationsAreSplitAtSemicolons)
{
    struct Case { const char* text; std::vector<std::string> expected; };
    // Empty pieces are dropped, so stray semicolons do no harm, but blanks are kept as part of a
    // path: " /x ;/y" gives " /x " and "/y".
    const Case cases[] = {
        {";/a;;/b;", {"/a", "/b"}},
        {"/one", {"/one"}},
        {";", {}},
        {"", {}},
        {" /x ;/y", {" /x ", "/y"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LibraryLifecycle::splitLocations(c.text), c.expected);
    }

    // The separator alone replaces the defaults with no location at all.
    setenv("SONVEK_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", ";", 1);
    ASSERT_TRUE(LibraryLifecycle::initialize());
    EXPECT_TRUE(Crypto::moduleState()._systemCaBundles->empty());
}

TEST_F(LibraryLifecycleTest, StoreReferencesResolveThroughTheLibraryStore)
{
    ASSERT_TRUE(LibraryLifecycle::initialize());
    std::string pem = readFile(_dir + "/device.pem");
    std::string key = readFile(_dir + "/device.key");

    // Before a store is open the references find nothing.
    EXPECT_EQ(Crypto::certificateFromPem("@certstore://device", Crypto::poLocal), nullptr);

    CertStore* cs = g_globalVars->certStore;
    ASSERT_TRUE(cs->create((_dir + "/library.cs").c_str(), PASSWORD));
    // The last argument is a list of tags separated by commas; "tls" is the one searched for
    // further down.
    ASSERT_TRUE(cs->putElementsFromPem("device", pem.c_str(), key.c_str(), "default,tls"));

    X509* cert = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string err;
    // Certificate and private key come from the same element. The null pointer stands for an
    // output that this test doesn't ask for.
    ASSERT_TRUE(Crypto::loadCertificateAndKeysFromBuffers("@certstore://device", "@certstore://device", &cert, nullptr,
                                                          &privateKey, err, Crypto::poLocal))
        << err;
    EXPECT_EQ(Crypto::getCertificateSubjectFieldValueByElementName(cert, "CN"), "device");
    // Returns 1 only if the private key fits the public key in the certificate.
    EXPECT_EQ(X509_check_private_key(cert, privateKey), 1);
    // Both objects belong to the caller, and they are freed before deinitialize stops the
    // cryptography service.
    Crypto::freeX509(cert);
    Crypto::freeKey(privateKey);
    EXPECT_EQ(Crypto::certificateFromPem("@certstore://missing", Crypto::poLocal), nullptr);

    std::string id;
    ASSERT_TRUE(cs->getIdOfElementWithTag("tls", id));
    EXPECT_EQ(id, "device");

    // Exit empties the library store before the cryptography service stops.
    LibraryLifecycle::deinitialize();
    ASSERT_TRUE(LibraryLifecycle::initialize());
    // The store file still exists on disk, but the new store starts empty and nothing loads the
    // file by itself.
    EXPECT_EQ(Crypto::certificateFromPem("@certstore://device", Crypto::poLocal), nullptr);
}

// Run only as the child of StoreMadeByAnotherProcessOpens.
TEST_F(LibraryLifecycleTest, DISABLED_WriteStoreForParent)
{
    // Without the parent's variable the test fails at once. The child makes its own directory,
    // certificate and key in its suite setup, so this path is the only place that both processes
    // share.
    const char* target = getenv(CHILD_STORE_VAR);
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(LibraryLifecycle::initialize());
    std::string pem = readFile(_dir + "/device.pem");
    std::string key = readFile(_dir + "/device.key");
    CertStore* cs = g_globalVars->certStore;
    ASSERT_TRUE(cs->create(target, PASSWORD));
    ASSERT_TRUE(cs->putElementsFromPem("from-child", pem.c_str(), key.c_str(), "child"));
}

TEST_F(LibraryLifecycleTest, StoreMadeByAnotherProcessOpens)
{
    std::string store = _dir + "/child.cs";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        setenv(CHILD_STORE_VAR, store.c_str(), 1);
        // Starts the test binary afresh, so the child inherits none of the parent's library state.
        // The filter picks the one disabled test, which needs the extra flag to run.
        execl("/proc/self/exe", "child", "--gtest_also_run_disabled_tests",
              "--gtest_filter=LibraryLifecycleTest.DISABLED_WriteStoreForParent", static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit skips the exit handlers and stream buffers copied
        // from the parent.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Failed checks in the child show up here only as a non-zero exit status; its messages appear
    // in its own output.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    ASSERT_TRUE(LibraryLifecycle::initialize());
    ASSERT_TRUE(g_globalVars->certStore->load(store.c_str(), PASSWORD));
    X509* cert = Crypto::certificateFromPem("@certstore://from-child", Crypto::poLocal);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(Crypto::getCertificateSubjectFieldValueByElementName(cert, "CN"), "device");
    Crypto::freeX509(cert);
}

TEST_F(LibraryLifecycleTest, GlobalsReleaseTheirTimerReferenceInsteadOfDeleting)
{
    ApplicationHighResTimerNotification* n = new ApplicationHighResTimerNotification();
    // Traced: two references are added, deleting the globals releases one, and one is left. If the
    // globals deleted the object instead, the second holder would be left with a dangling pointer.
    n->__add_a_reference();     // the API's record
    n->__add_a_reference();     // a holder that outlives the globals
    GlobalVars* gv = new GlobalVars();
    gv->appHighResTimerNotification = n;
    delete gv;
    EXPECT_EQ(n->getRefCount(), 1);
    n->__release_a_reference();
}
