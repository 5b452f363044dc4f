#pragma once

#include <ostream>

class Kestrix;

// The console's views of the running server: statistics, links, routing, configuration and the
// routing queue's task counts. Each is made on "kxMainQ", where the routing state changes, so it
// shows one point of the queue; the text is made in a stream of its own and printed whole.
// Runs on: kxMainQ; the show calls come from the console's thread and only post.
class ConsoleViews
{
public:
    explicit ConsoleViews(Kestrix& kx) : _kx(kx) {}

    ConsoleViews(const ConsoleViews&) = delete;
    ConsoleViews& operator=(const ConsoleViews&) = delete;

    void showStats();
    void showConnections();
    void showRouting();
    void showConfiguration();
    void showQueueFunctionCounts();
    void countReportingOperation();

    void printStats(std::ostream& os);
    void printConfiguration(std::ostream& os);
    void printRouting(std::ostream& os);
    void printConnections(std::ostream& os);

private:
    // Made on "kxMainQ" into a stream of its own (with the environment's number formatting when
    // localNumbers), then printed whole.
    void showView(const char* name, void (ConsoleViews::*print)(std::ostream&), bool localNumbers);
    void printPeers(std::ostream& os);

    Kestrix& _kx;                   // borrowed: the owner
};
