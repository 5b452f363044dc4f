#pragma once

// The owner of a health-check responder; called on the responder's acceptor thread once per probe,
// so an implementation must be short and safe on a foreign thread.
class IExternalHealthCheckNotifications
{
public:
    virtual ~IExternalHealthCheckNotifications() = default;
    virtual void onExternalHealthCheck() = 0;
};
