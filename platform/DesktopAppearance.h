#pragma once

// The desktop's appearance and accessibility display settings, as far as a Linux
// desktop offers them to a plug-in, read on every call (atomics, a stat of one file and a
// getenv: cheap enough for a once-a-second poll on the message thread).
//
// Sources, each overriding the one before it:
//   1. the default: light appearance, no accessibility setting switched on;
//   2. the desktop's own settings from its XDG desktop portal (DesktopPortal.h: dark,
//      increased contrast and reduced motion), current while a PortalAppearanceWatch exists;
//      the portal has no setting for reduced transparency;
//   3. the file "quorvin/appearance.conf" in $XDG_CONFIG_HOME (default ~/.config),
//      lines "key = value" with the keys dark, reduceTransparency, increaseContrast
//      and reduceMotion and the values true/false, yes/no, on/off or 1/0; "#" starts
//      a comment; each key the file sets overrides the portal's; the file is read
//      again only when its size or time changes;
//   4. the environment variable QUORVIN_APPEARANCE: words separated by commas or
//      spaces, "dark" or "light", "reduce-transparency", "increase-contrast" and
//      "reduce-motion" (each also with the prefix "no-" to switch it off).
// Unknown keys, values and words are ignored.

#include <string>

namespace qvplatform
{
struct DesktopAppearance
{
    bool dark = false;
    bool reduceTransparency = false;
    bool increaseContrast = false;
    bool reduceMotion = false;
};

/** The current settings from the sources above; never fails (unreadable sources are skipped). */
DesktopAppearance readDesktopAppearance();

/** Where the settings file is looked for; empty when neither XDG_CONFIG_HOME nor HOME is set. */
std::string desktopAppearanceFilePath();

/** Applies the lines of a settings file to the given settings (exposed for tests). */
void applyAppearanceFileText(const std::string& text, DesktopAppearance& appearance);

/** Applies the words of the environment variable's value to the given settings (exposed for tests). */
void applyAppearanceWords(const std::string& words, DesktopAppearance& appearance);
} // namespace qvplatform
