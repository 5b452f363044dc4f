#pragma once

#include <mutex>
#include <vector>

// A locked list of owned attachments that other objects carry.
class Attacher
{
public:
    class Attachment
    {
    public:
        virtual ~Attachment() = 0;
    };

    Attacher() = default;
    Attacher(const Attacher&) = delete;
    Attacher& operator=(const Attacher&) = delete;
    virtual ~Attacher();

    // Takes ownership; a pointer already held is not added twice.
    virtual void addAttachment(Attachment* a);
    // Deletes a when held; anything else is ignored.
    virtual void removeAttachment(Attachment* a);
    virtual void removeAllAttachments();
    // Unlocked: read it only where no other thread changes the list.
    virtual std::vector<Attachment*>* getAttachments();

private:
    std::mutex _lock;                   // guards _attachments
    std::vector<Attachment*> _attachments;  // owned
};
