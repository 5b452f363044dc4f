/*
 * Owns the attachments in its list: removing one, or destroying the list, deletes it.
 */
#include "Attacher.h"

#include <algorithm>

// A pure virtual destructor still needs a body, because derived destructors call it.
Attacher::Attachment::~Attachment() = default;

Attacher::~Attacher()
{
    removeAllAttachments();
}

void Attacher::addAttachment(Attachment* a)
{
    if (a == nullptr)
    {
        return;
    }
    std::lock_guard<std::mutex> g(_lock);
    if (std::find(_attachments.begin(), _attachments.end(), a) == _attachments.end())
    {
        _attachments.push_back(a);
    }
}

void Attacher::removeAttachment(Attachment* a)
{
    std::lock_guard<std::mutex> g(_lock);
    auto it = std::find(_attachments.begin(), _attachments.end(), a);
    if (it != _attachments.end())
    {
        // Runs under _lock, so an attachment's destructor must not call back into this list.
        delete *it;
        _attachments.erase(it);
    }
}

void Attacher::removeAllAttachments()
{
    std::lock_guard<std::mutex> g(_lock);
    for (Attachment* a : _attachments)
    {
        delete a;
    }
    _attachments.clear();
}

std::vector<Attacher::Attachment*>* Attacher::getAttachments()
{
    return &_attachments;
}
