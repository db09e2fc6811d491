#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class MusicCueTap;
class TakeSyncRenderer;

/** The Remote Session page: the six-digit code, the singer's requests, the session's
    health and the two switches that serve a connected singer. It is built with the
    processor's cue tap and take sync renderer, whose switches it sets. */
class RemoteSessionTab : public juce::Component
{
public:
    RemoteSessionTab(MusicCueTap* cueTap, TakeSyncRenderer* takeSync);
    ~RemoteSessionTab() override;

    MusicCueTap* const cueTapPointer;
    TakeSyncRenderer* const takeSyncPointer;
};
