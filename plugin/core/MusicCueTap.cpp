/*
 * Construction only stores the ring folder; cueFile and block stay empty.
 */
#include "core/MusicCueTap.h"

MusicCueTap::MusicCueTap(const juce::File& ringFolder) : folder(ringFolder) {}

MusicCueTap::~MusicCueTap() = default;
