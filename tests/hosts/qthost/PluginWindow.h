#pragma once

// The plug-in's editor window of the Qt host double, as Qt hosts make it: a plain Qt
// top-level widget whose own native X11 window the view is attached to (no XEmbed); it takes
// its size from the view (getSize, resizeView) and tells the view its size (onSize), in the
// X server's pixels; it never calls setContentScaleFactor and forwards no keys.

#include "Vst3Abi.h"

#include <QWidget>

#include <functional>

namespace qvtest
{
class HostedInstance;
}

class QtRunLoop;

class PluginWindow final : public QWidget, public Steinberg::IPlugFrame
{
public:
    PluginWindow(qvtest::HostedInstance& instance, QtRunLoop& loop);
    ~PluginWindow() override;

    /** Creates the view, attaches it to this widget's native window and shows the window.
        False (with why) when the plug-in gives no view or refuses the window. */
    bool open(QString& why);
    /** Removes and releases the view; the window hides. */
    void closeView();
    bool hasView() const { return view != nullptr; }

    /** Called when the window manager's close took the view away. */
    std::function<void()> onClosed;

    int32_t resizeView(Steinberg::IPlugView* view, Steinberg::ViewRect* newSize) override;
    int32_t queryInterface(const uint8_t* iid, void** object) override;
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    /** The widget's size for a size in the server's pixels. */
    QSize logicalSize(const Steinberg::ViewRect& r) const;

    qvtest::HostedInstance& instance;
    QtRunLoop& runLoop;
    Steinberg::IPlugView* view = nullptr;
    bool inResizeView = false;
};
