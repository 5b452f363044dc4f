#pragma once

#include "ConfigurationObjectsKestrixServer.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

class ContentWatcher;
class Kestrix;

// The peering document: where the outbound peers come from (a watched file or a command), how a new
// text is checked and compared with the one in force, and its hand-over to the peer links.
// Runs on: the watcher's thread ("contentWatcher") for the loads, which hand each new document to
// "kxMainQ"; the owner's start and stop for the watcher, which the signal listener's thread wakes.
class PeeringSource
{
public:
    explicit PeeringSource(Kestrix& kx);
    ~PeeringSource();

    PeeringSource(const PeeringSource&) = delete;
    PeeringSource& operator=(const PeeringSource&) = delete;

    // Watches the file, or the command when source starts with "@", every checkSecs.
    void startPeeringSource(const std::string& source, int checkSecs);
    void stop();
    // Makes the watcher look again now (the configuration-check signal).
    void wakeUp() const;

    bool loadPeeringConfigurationFromFile(const char* fn, ConfigurationObjects::PeeringConfiguration* pMC);
    // True with the document in *pMC when the text is new and valid: it is in force from then on.
    // source names where the text came from in its refusal: "@" and the command for a command's
    // output (empty: not named).
    bool loadPeeringConfigurationFromJson(const std::string& jsonContent,
                                          ConfigurationObjects::PeeringConfiguration* pMC,
                                          const std::string& source = std::string());
    void processPeeringFileChange(const char* fn);
    void processPeeringContentChange(const unsigned char* buff, size_t buffSize);
    // The text in force (empty when none was taken).
    std::string textInForce();
    // Forgets the text in force, so the same text is taken again when it comes next.
    void forgetTextInForce();

private:
    // fromFile: source is the file the text was read from, whose folder its relative file
    // references are read from.
    bool loadPeeringText(const std::string& jsonContent, const std::string& source, bool fromFile,
                         ConfigurationObjects::PeeringConfiguration* pMC);
    void submitPeeringDocument(const char* taskName, std::unique_ptr<ConfigurationObjects::PeeringConfiguration> doc);

    Kestrix& _kx;                                       // borrowed: the owner
    mutable std::mutex _watcherLock;                    // guards _watcher: the signal listener wakes it
    std::unique_ptr<ContentWatcher> _watcher;           // owned: from start to stop
    std::mutex _peeringJsonLock;                        // guards _peeringJson
    std::string _peeringJson;
};
