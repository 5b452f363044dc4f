#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class Kestrix;

// The link graph: a DOT drawing of this server, its client links and its peers, redrawn when a link
// comes or goes, at most once per minRefreshSecs.
// Runs on: kxMainQ (the snapshot); cmdAndReporting (the text and the file). markChanged() from any
// thread.
class LinkGraphReport
{
public:
    struct LinkGraphSnapshot;

    explicit LinkGraphReport(Kestrix& kx) : _kx(kx) {}

    LinkGraphReport(const LinkGraphReport&) = delete;
    LinkGraphReport& operator=(const LinkGraphReport&) = delete;

    // At the server's start: drawn at the first due pass.
    void start()
    {
        _lastLinkGraphUpdateOperation = 0;
        _linkGraphNeedsUpdating = true;
    }
    void markChanged() { _linkGraphNeedsUpdating = true; }
    void produceLinkGraphIfNeeded();
    std::shared_ptr<LinkGraphSnapshot> takeLinkGraphSnapshot();
    static std::string buildLinkGraphText(const LinkGraphSnapshot& s);

private:
    Kestrix& _kx;                                   // borrowed: the owner
    std::atomic<bool> _linkGraphNeedsUpdating{false};
    uint64_t _lastLinkGraphUpdateOperation = 0;     // kxMainQ
};
