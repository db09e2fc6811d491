#include "RemoteSessionHost.h"

RemoteSessionHost::RemoteSessionHost(LiveMicReceiver& r, std::string recordings, FinalizeTake finalize,
                                     juce::File cues)
    : receiver(r), recordingsPath(std::move(recordings)), finalizeTake(std::move(finalize)), cueFolder(std::move(cues))
{
}

RemoteSessionHost::~RemoteSessionHost()
{
    close();
}

void RemoteSessionHost::close() {}

void RemoteSessionHost::tick(bool) {}
