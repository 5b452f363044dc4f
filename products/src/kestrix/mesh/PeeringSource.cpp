// The peering document: where the outbound peers come from (a watched file or command), how a new
// document is checked, and how it is handed to the peer links.
#include "PeeringSource.h"

#include "ContentWatcher.h"
#include "Kestrix.h"
#include "Log.h"
#include "UtilsFiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace
{
    const char* const TAG = "Kestrix";

    // The document's place in a refusal: the file or the command and the setting that names it.
    std::string named(const std::string& source)
    {
        // An unnamed source yields an empty string. Otherwise the result carries its own leading
        // space, because the log formats put it directly after "configuration": "@listpeers"
        // becomes " '@listpeers' (peeringConfigurationFileCommand)".
        if (source.empty())
            return std::string();
        return " '" + source + "' (" +
               (source[0] == '@' ? "peeringConfigurationFileCommand" : "peeringConfigurationFileName") + ")";
    }

    // A program where a document was meant: a relay configured when "@" and a command in the file
    // setting ran the command meets its program read as text.
    bool readsAsCommand(const std::string& fn, const std::string& text)
    {
        struct stat st;
        // Any one of the three execute bits is enough. The regular-file test is needed because
        // directories normally carry execute bits too.
        const bool executable = stat(fn.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
        // The "#!" test also catches a script that has no execute bit. A text shorter than two
        // characters simply compares unequal.
        return executable || text.compare(0, 2, "#!") == 0;
    }
}

PeeringSource::PeeringSource(Kestrix& kx) : _kx(kx)
{
}

PeeringSource::~PeeringSource()
{
    stop();
}

bool PeeringSource::loadPeeringConfigurationFromFile(const char* fn, ConfigurationObjects::PeeringConfiguration* pMC)
{
    std::string text = Utils::readTextFile(fn);
    // An unreadable file and an empty one end here alike, so a file caught while truncated does
    // not clear the peer list.
    if (text.empty())
    {
        LOG_F(TAG, "could not read peering configuration from '%s' err=%d", fn, errno);
        return false;
    }
    return loadPeeringText(text, fn, true, pMC);
}

bool PeeringSource::loadPeeringConfigurationFromJson(const std::string& jsonContent,
                                                     ConfigurationObjects::PeeringConfiguration* pMC,
                                                     const std::string& source)
{
    // With fromFile false, source serves only to name the origin in messages; it is not used as a
    // path.
    return loadPeeringText(jsonContent, source, false, pMC);
}

bool PeeringSource::loadPeeringText(const std::string& jsonContent, const std::string& source, bool fromFile,
                                    ConfigurationObjects::PeeringConfiguration* pMC)
{
    if (jsonContent.empty())
    {
        return false;
    }
    // Held from the comparison to the store at the end, so two loads running at once cannot both
    // take the same text as new.
    std::lock_guard<std::mutex> g(_peeringJsonLock);
    // The comparison is byte for byte, so a document that was merely reformatted counts as new.
    // Only accepted text is stored, so a refused document is checked and reported again each time
    // it comes.
    if (jsonContent == _peeringJson)
    {
        LOG_D(TAG, "loaded peering configuration but no change");
        return false;
    }
    // Taken only whole: a peer list that did not read whole would remove every peer.
    ConfigurationObjects::PeeringConfiguration doc;
    std::string fault;
    if (!doc.deserializeWhole(jsonContent.c_str(), &fault, source.empty() ? nullptr : source.c_str(),
                              fromFile ? source.c_str() : nullptr))
    {
        // Looked at only after parsing has failed: a valid document whose file happens to be
        // executable is still accepted.
        const bool program = fromFile && readsAsCommand(source, jsonContent);
        LOG_E(TAG, "failed to deserialize peering configuration%s: %s; the peers stay as they are%s",
              named(source).c_str(), fault.c_str(),
              program ? "; it is read as a file, not run: a command goes in peeringConfigurationFileCommand" : "");
        return false;
    }
    const std::string where = named(source);
    // One bad entry refuses the whole document, and disabled entries are checked as well. The
    // checks work on the local doc, so *pMC stays untouched on refusal. The index in the messages
    // counts from zero: a bad second entry is reported as peers[1].
    for (size_t i = 0; i < doc.peers.size(); i++)
    {
        const ConfigurationObjects::KestrixPeer& p = doc.peers[i];
        if (p.id.empty())
        {
            LOG_E(TAG, "peer '%s' has no id (\"peers[%zu].id\") in peering configuration%s; the peers stay as they are",
                  p.id.c_str(), i, where.c_str());
            return false;
        }
        if (p.host.address.empty())
        {
            LOG_E(TAG, "peer '%s' has no address (\"peers[%zu].host.address\") in peering configuration%s; the peers "
                  "stay as they are", p.id.c_str(), i, where.c_str());
            return false;
        }
        // Both ends are valid: 1 and 65535 pass, 0 and 65536 are refused.
        if (p.host.port < 1 || p.host.port > 65535)
        {
            LOG_E(TAG, "peer '%s' has invalid port %d (\"peers[%zu].host.port\") in peering configuration%s; the peers "
                  "stay as they are", p.id.c_str(), (int)p.host.port, i, where.c_str());
            return false;
        }
        // This server dials peers over TLS only; a WebSocket entry could never link.
        if (p.protocol == ConfigurationObjects::Kestrix::kxpTlsWs)
        {
            LOG_E(TAG, "peer '%s' asks for WebSocket, which outbound peer links do not speak (\"peers[%zu].protocol\") "
                  "in peering configuration%s; the peers stay as they are", p.id.c_str(), i, where.c_str());
            return false;
        }
        // WebSocket was already refused above with its own message, so this catches any other
        // value that is not TLS over TCP.
        if (p.protocol != ConfigurationObjects::Kestrix::kxpTlsTcp)
        {
            LOG_E(TAG, "peer '%s' has invalid protocol %d (\"peers[%zu].protocol\") in peering configuration%s; the "
                  "peers stay as they are", p.id.c_str(), (int)p.protocol, i, where.c_str());
            return false;
        }
    }
    // Disabled peers are dropped only after the checks, so the reported indexes match the document
    // as written. If all are disabled, the load still succeeds with an empty list.
    std::vector<ConfigurationObjects::KestrixPeer> kept;
    for (const auto& p : doc.peers)
    {
        if (p.enabled) kept.push_back(p);
    }
    doc.peers.swap(kept);
    *pMC = doc;
    // The full text is kept, disabled peers included, since the next load compares against it. It
    // counts as in force before the main queue has applied it; submitPeeringDocument takes that
    // back if the hand-over fails.
    _peeringJson = jsonContent;
    LOG_D(TAG, "loaded new peering configuration");
    return true;
}

std::string PeeringSource::textInForce()
{
    // Returns a copy made under the lock, so a later load cannot change it under the caller.
    std::lock_guard<std::mutex> g(_peeringJsonLock);
    return _peeringJson;
}

void PeeringSource::forgetTextInForce()
{
    std::lock_guard<std::mutex> g(_peeringJsonLock);
    // Empty can stand for "none in force" because loadPeeringText turns empty text away before it
    // compares.
    _peeringJson.clear();
}

void PeeringSource::submitPeeringDocument(const char* taskName,
                                          std::unique_ptr<ConfigurationObjects::PeeringConfiguration> doc)
{
    // A shared_ptr keeps the lambda copyable, which a captured unique_ptr would not, and keeps the
    // document alive until the task has run.
    std::shared_ptr<ConfigurationObjects::PeeringConfiguration> owned(std::move(doc));
    if (!_kx.getMainQueue().submit(taskName, [this, owned]() {
            _kx.getMainQueue().addToCounter(Kestrix::qocPeeringFileChanges, 1);
            _kx.peerLinks().processPeeringConfiguration(*owned);
        }))
    {
        LOG_E(TAG, "TaskExecutor enqueue failure for %s()", taskName);
        // Not applied, so not in force: the same text is tried again when it comes next.
        forgetTextInForce();
    }
}

void PeeringSource::processPeeringFileChange(const char* fn)
{
    // Checked before the load, because a successful load would record the text as in force.
    if (!_kx.isRunning())
    {
        return;
    }
    LOG_D(TAG, "processPeeringFileChange '%s'", fn);
    std::unique_ptr<ConfigurationObjects::PeeringConfiguration> doc(new ConfigurationObjects::PeeringConfiguration());
    if (!loadPeeringConfigurationFromFile(fn, doc.get()))
    {
        return;
    }
    submitPeeringDocument("processPeeringFileChange", std::move(doc));
}

void PeeringSource::processPeeringContentChange(const unsigned char* buff, size_t buffSize)
{
    if (!_kx.isRunning() || buff == nullptr || buffSize == 0 || buff[0] == '0')
    {
        return;
    }
    LOG_D(TAG, "processPeeringContentChange");
    // The text ends at the first NUL or at buffSize, whichever comes first, so the buffer needs no
    // terminator: 10 bytes with a NUL at index 7 give 7 characters.
    size_t n = strnlen(reinterpret_cast<const char*>(buff), buffSize);
    std::string text(reinterpret_cast<const char*>(buff), n);
    std::unique_ptr<ConfigurationObjects::PeeringConfiguration> doc(new ConfigurationObjects::PeeringConfiguration());
    // Named as the watcher names its source: the command after an '@'.
    if (!loadPeeringConfigurationFromJson(text, doc.get(), "@" + _kx.getConfiguration().peeringConfigurationFileCommand))
    {
        return;
    }
    submitPeeringDocument("processPeeringContentChange", std::move(doc));
}

void PeeringSource::startPeeringSource(const std::string& source, int checkSecs)
{
    std::lock_guard<std::mutex> g(_watcherLock);
    _watcher.reset(new ContentWatcher());
    const bool isCommand = !source.empty() && source[0] == '@';
    if (isCommand)
    {
        // The callbacks capture nothing and get this object back through ctx as a raw pointer, so
        // it must outlive the watcher; the destructor calls stop() for that reason.
        _watcher->start(source.c_str(), checkSecs, this,
                        [](ContentWatcher*, ContentWatcher::NotificationType_t, void* ctx, unsigned char const* data,
                           unsigned int size) {
                            static_cast<PeeringSource*>(ctx)->processPeeringContentChange(data, size);
                        });
    }
    else
    {
        _watcher->start(source.c_str(), checkSecs, this,
                        [](ContentWatcher*, ContentWatcher::NotificationType_t, void* ctx, unsigned char const*,
                           unsigned int) {
                            PeeringSource* ps = static_cast<PeeringSource*>(ctx);
                            // The path is read from the configuration at each notification, not
                            // from source, which here only tells the watcher what to watch.
                            const std::string& fn = ps->_kx.getConfiguration().peeringConfigurationFileName;
                            ps->processPeeringFileChange(fn.c_str());
                        });
    }
}

void PeeringSource::stop()
{
    std::unique_ptr<ContentWatcher> gone;
    {
        std::lock_guard<std::mutex> g(_watcherLock);
        // From here on wakeUp() finds no watcher and does nothing, and a second stop() has nothing
        // to cancel.
        gone.swap(_watcher);
    }
    // Outside the lock: a check under way finishes first, and it may take long.
    if (gone)
    {
        gone->cancel();
    }
}

void PeeringSource::wakeUp() const
{
    // Held across the call, so stop() cannot take the watcher away and destroy it in the middle of
    // a wake-up.
    std::lock_guard<std::mutex> g(_watcherLock);
    if (_watcher)
    {
        _watcher->issueWakeUp();
    }
}
