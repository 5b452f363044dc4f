/*
 * Ties work to the group's lifetime: a posted task or a registered timer holds a counted reference
 * on the owning group, so the group and its parts outlive whatever still calls into them.
 */
#include "GroupContext.h"

#include "Group.h"
#include "TaskExecutor.h"

GroupContext::GroupContext(Group* group) : _group(group), _lifetime(group)
{
}

RefPtr<ReferenceCountedObject> GroupContext::keepAlive() const
{
    return RefPtr<ReferenceCountedObject>(_lifetime);
}

bool GroupContext::post(const char* name, std::function<void()> fn) const
{
    if (_te == nullptr)
    {
        return false;
    }
    return _te->submit(name, [keep = keepAlive(), fn = std::move(fn)]() { fn(); });
}

void GroupContext::addTimerReference() const
{
    // The registry's reference stays behind when the holder lets go of it.
    keepAlive().detach();
}

void GroupContext::releaseTimerReference() const
{
    // Takes over the count that addTimerReference left behind, and the temporary drops it at once;
    // it may be the last one, so nothing here touches the object afterwards.
    RefPtr<ReferenceCountedObject>::adopt(_lifetime);
}
