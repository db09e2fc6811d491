#include "editor/RemoteSessionTab.h"

RemoteSessionTab::RemoteSessionTab(MusicCueTap* cueTap, TakeSyncRenderer* takeSync)
    : cueTapPointer(cueTap), takeSyncPointer(takeSync)
{
}

RemoteSessionTab::~RemoteSessionTab() = default;
