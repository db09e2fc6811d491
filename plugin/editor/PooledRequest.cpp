#include "editor/PooledRequest.h"

void PooledRequestBase::queue(Job job) const
{
    // The safe pointer is taken here and read only on the message thread, where the owner
    // is deleted: a delivery that arrives after the owner is gone finds it null and is
    // dropped. The job itself never looks at it.
    const juce::Component::SafePointer<juce::Component> safe(&owner);
    pool.addJob([safe, job = std::move(job)] {
        auto delivery = job();
        juce::MessageManager::callAsync([safe, delivery = std::move(delivery)] {
            if (auto* living = safe.getComponent())
                delivery(*living);
        });
    });
}
