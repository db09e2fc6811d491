/*
 * Shows a plug-in's editor inside a Qt widget that is also the view's frame. Opening creates the
 * view, gives it this frame and attaches it to the widget's native X window; closing undoes that
 * and may be repeated. Sizes cross between the view's physical pixels and Qt's logical ones, and a
 * flag keeps resizes made for the view from being reported back to it as the user's.
 */
#include "PluginWindow.h"

#include "QtRunLoop.h"
#include "Vst3EditorHost.h"

#include <QCloseEvent>
#include <QResizeEvent>

#include <cmath>
#include <cstdio>
#include <cstring>

using namespace Steinberg;

namespace
{
constexpr int32_t resultOk = 0;
constexpr int32_t resultFalse = 1;
constexpr int32_t noInterface = -1;

bool same(const uint8_t* iid, const qvtest::ClassId& id)
{
    return std::memcmp(iid, id.data(), 16) == 0;
}
} // namespace

PluginWindow::PluginWindow(qvtest::HostedInstance& hosted, QtRunLoop& loop) : instance(hosted), runLoop(loop)
{
    setWindowTitle("Quorvin - Qt host double");
    setAttribute(Qt::WA_NativeWindow);
}

PluginWindow::~PluginWindow()
{
    // The view is taken down here, while the native window it is attached to still exists; the
    // QWidget base is destroyed afterwards.
    closeView();
}

QSize PluginWindow::logicalSize(const ViewRect& r) const
{
    // At a ratio of 1.5, a view 1001 pixels wide gets a widget of 667 logical units, rounded from
    // 667.33.
    const double ratio = devicePixelRatioF();
    return { static_cast<int>(std::lround((r.right - r.left) / ratio)), static_cast<int>(std::lround((r.bottom - r.top) / ratio)) };
}

bool PluginWindow::open(QString& why)
{
    if (view != nullptr)
        return true;
    view = instance.createEditorView();
    if (view == nullptr)
    {
        why = "no editor view";
        return false;
    }
    if (view->isPlatformTypeSupported("X11EmbedWindowID") != resultOk)
    {
        why = "the view takes no X11 window";
        closeView();
        return false;
    }
    // The frame is set before attaching, so a view that wants the run loop or a resize during
    // attached() can already ask for it.
    view->setFrame(this);
    const auto native = static_cast<unsigned long>(winId());
    if (view->attached(reinterpret_cast<void*>(native), "X11EmbedWindowID") != resultOk)
    {
        why = "attached refused";
        view->setFrame(nullptr);
        view->release();
        view = nullptr;
        return false;
    }
    ViewRect size;
    if (view->getSize(&size) == resultOk)
    {
        inResizeView = true;
        resize(logicalSize(size));
        inResizeView = false;
    }
    show();
    return true;
}

void PluginWindow::closeView()
{
    if (view == nullptr)
        return;
    view->removed();
    view->setFrame(nullptr);
    view->release();
    view = nullptr;
    hide();
}

int32_t PluginWindow::resizeView(IPlugView* asking, ViewRect* newSize)
{
    if (asking == nullptr || newSize == nullptr || asking != view)
        return resultFalse;
    // A resize event delivered within resize() sees the flag and leaves the view alone. The view
    // is then told the exact size it asked for, not one rounded through logical units.
    inResizeView = true;
    resize(logicalSize(*newSize));
    inResizeView = false;
    return view->onSize(newSize);
}

void PluginWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (view == nullptr || inResizeView)
        return;
    // The inverse of logicalSize(): 667 units at a ratio of 1.5 are 1000.5 pixels, rounded to
    // 1001.
    const double ratio = devicePixelRatioF();
    ViewRect r;
    r.right = static_cast<int32_t>(std::lround(width() * ratio));
    r.bottom = static_cast<int32_t>(std::lround(height() * ratio));
    view->onSize(&r);
}

void PluginWindow::closeEvent(QCloseEvent* event)
{
    // The view is removed before onClosed runs, so the callback finds no view attached.
    closeView();
    event->accept();
    if (onClosed)
        onClosed();
}

int32_t PluginWindow::queryInterface(const uint8_t* iid, void** object)
{
    // The casts select the interface's own part of the object, since a void pointer carries no
    // type to adjust by later. The run loop is a separate object, reached by the view through its
    // frame. No reference is added for either.
    if (same(iid, qvtest::funknownIid) || same(iid, qvtest::plugFrameIid))
    {
        *object = static_cast<IPlugFrame*>(this);
        return resultOk;
    }
    if (same(iid, qvtest::runLoopIid))
    {
        *object = static_cast<Linux::IRunLoop*>(&runLoop);
        return resultOk;
    }
    *object = nullptr;
    return noInterface;
}
