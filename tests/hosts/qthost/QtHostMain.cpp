// A Qt host double: what a host built on Qt 6 does with a VST3 plug-in, for the host tests.
//
//   - the plug-in's editor is a plain Qt top-level widget, the view attached to its native
//     X11 window (PluginWindow); the main window holds a track view that takes file drops
//     with Qt's own handling (TrackView);
//   - its component handler has no IComponentHandler2: restartComponent(kParamValuesChanged)
//     only re-reads the parameter values, and a parameter edit (performEdit) or a drop marks
//     the session modified; the plug-in's state is saved in the session file;
//   - its run loop is Qt's (QtRunLoop), on the GUI thread.
//
// Commands come line by line on standard input, each answered on standard output:
//   open-editor   -> "editor 0x<window>" (or "error ...")
//   close-editor  -> "editor closed"
//   save          -> "saved <session file>"  (the session as JSON: tracks, regions, the plug-in's state)
//   layout        -> "layout <layout file>"  (where the lanes are, in the server's pixels)
//   quit          -> "bye", after the editor and the plug-in are gone
// Things that happen by themselves are told on standard error ("drop: ...", "drag enter: ...",
// "shortcut: transport <count>" for the transport's key, Space, in any of its windows).
//
// Usage: qv_qt_host_double --bundle=PATH --session=FILE --layout=FILE [--no-editor]

#include "PluginWindow.h"
#include "QtRunLoop.h"
#include "TrackView.h"
#include "Vst3EditorHost.h"
#include "Vst3Module.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QMessageBox>
#include <QShortcut>
#include <QSocketNotifier>
#include <QVBoxLayout>

#include <unistd.h>

#include <QtMath>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

using namespace Steinberg;
using namespace qvtest;

namespace
{
qint64 qlround(double v)
{
    return static_cast<qint64>(std::lround(v));
}

constexpr int32_t resultOk = 0;
constexpr int32_t noInterface = -1;
constexpr int32_t paramValuesChanged = 1 << 2;

void answer(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void note(const QString& line)
{
    std::fprintf(stderr, "qt-host: %s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

ClassId componentClass(const Vst3Module& module)
{
    for (const auto& c : module.classes())
        if (c.category == "Audio Module Class")
            return c.cid;
    return {};
}

/** The parameter information a controller fills in (the SDK's ParameterInfo). */
struct ParameterInfo
{
    uint32_t id;
    char16_t title[128];
    char16_t shortTitle[128];
    char16_t units[128];
    int32_t stepCount;
    double defaultNormalizedValue;
    int32_t unitId;
    int32_t flags;
};

/** The host's component handler, without IComponentHandler2. */
class ComponentHandler final : public Vst::IComponentHandler
{
public:
    std::function<void()> onEdit;
    std::function<void()> onValuesChanged;
    int edits = 0, restarts = 0;

    int32_t beginEdit(uint32_t) override { return resultOk; }
    int32_t performEdit(uint32_t, double) override
    {
        ++edits;
        if (onEdit)
            onEdit();
        return resultOk;
    }
    int32_t endEdit(uint32_t) override { return resultOk; }
    int32_t restartComponent(int32_t flags) override
    {
        ++restarts;
        if ((flags & paramValuesChanged) != 0 && onValuesChanged)
            onValuesChanged();
        return resultOk;
    }
    int32_t queryInterface(const uint8_t* iid, void** object) override
    {
        if (std::memcmp(iid, funknownIid.data(), 16) == 0 || std::memcmp(iid, componentHandlerIid.data(), 16) == 0)
        {
            *object = static_cast<Vst::IComponentHandler*>(this);
            return resultOk;
        }
        *object = nullptr;
        return noInterface;
    }
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
};

/** The main window: the track view; a window manager's close asks to save a modified session. */
class MainWindow final : public QWidget
{
public:
    explicit MainWindow(const QString& audioFolder) : tracks(new TrackView(audioFolder))
    {
        setWindowTitle("Qt host double - tracks");
        setAttribute(Qt::WA_NativeWindow);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(tracks);
    }

    TrackView* tracks;
    bool modified = false;
    std::function<bool()> save;
    std::function<void()> quit;

protected:
    void closeEvent(QCloseEvent* event) override
    {
        if (modified)
        {
            const auto choice = QMessageBox::question(this, "Qt host double", "Save the session?",
                                                      QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
            if (choice == QMessageBox::Cancel || (choice == QMessageBox::Save && ! save()))
            {
                event->ignore();
                return;
            }
        }
        event->accept();
        quit();
    }
};

QString value(const QStringList& args, const QString& name)
{
    for (const auto& a : args)
        if (a.startsWith("--" + name + "="))
            return a.mid(name.size() + 3);
    return {};
}
} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const auto args = app.arguments();
    const QString bundle = value(args, "bundle");
    const QString sessionFile = value(args, "session");
    const QString layoutFile = value(args, "layout");
    if (bundle.isEmpty() || sessionFile.isEmpty() || layoutFile.isEmpty())
    {
        std::fprintf(stderr, "usage: qv_qt_host_double --bundle=PATH --session=FILE --layout=FILE [--no-editor]\n");
        return 2;
    }
    tolerateXErrors();

    auto module = std::make_unique<Vst3Module>(bundle.toStdString());
    if (! module->isOpen())
    {
        note("module: " + QString::fromStdString(module->error()));
        return 1;
    }
    auto instance = std::make_unique<HostedInstance>(*module, componentClass(*module));
    if (! instance->ok())
    {
        note("instance: " + QString::fromStdString(instance->error()));
        return 1;
    }
    QtRunLoop runLoop;
    ComponentHandler handler;
    instance->setComponentHandler(&handler);

    const QString sessionFolder = QFileInfo(sessionFile).absolutePath();
    MainWindow main(QDir(sessionFolder).filePath("audio"));
    auto* view = main.tracks;
    main.resize(1600, TrackView::rulerHeight + 4 * TrackView::laneHeight);

    auto editor = std::make_unique<PluginWindow>(*instance, runLoop);

    std::vector<double> parameterValues;
    const auto readParameters = [&] {
        auto* controller = instance->editController();
        parameterValues.clear();
        for (int32_t i = 0; i < controller->getParameterCount(); ++i)
        {
            ParameterInfo info {};
            if (controller->getParameterInfo(i, &info) == resultOk)
                parameterValues.push_back(controller->getParamNormalized(info.id));
        }
    };
    readParameters();
    handler.onEdit = [&] { main.modified = true; };
    handler.onValuesChanged = readParameters;

    const auto writeLayout = [&] {
        const double ratio = view->devicePixelRatioF();
        const auto physical = [&](const QRect& r) {
            const QPoint topLeft = view->mapTo(&main, r.topLeft());
            return QJsonObject { { "x", qlround(topLeft.x() * ratio) },
                                 { "y", qlround(topLeft.y() * ratio) },
                                 { "w", qlround(r.width() * ratio) },
                                 { "h", qlround(r.height() * ratio) } };
        };
        QJsonArray lanes;
        for (size_t i = 0; i < view->tracks.size(); ++i)
        {
            auto lane = physical(view->laneRect(static_cast<int>(i)));
            lane["track"] = view->tracks[i].name;
            lanes.append(lane);
        }
        QJsonObject out { { "window", static_cast<qint64>(main.winId()) },
                          { "editorWindow", static_cast<qint64>(editor->winId()) },
                          { "ratio", ratio },
                          { "timelineX", qlround(view->mapTo(&main, QPoint(TrackView::headerWidth, 0)).x() * ratio) },
                          { "framesPerPixel", TrackView::framesPerPixel / ratio },
                          { "lanes", lanes },
                          { "below", physical(view->belowRect()) } };
        QFile f(layoutFile + ".part");
        if (f.open(QIODevice::WriteOnly))
        {
            f.write(QJsonDocument(out).toJson());
            f.close();
            QFile::remove(layoutFile);
            f.rename(layoutFile);
        }
    };

    const auto save = [&]() -> bool {
        QJsonArray tracks;
        for (const auto& track : view->tracks)
        {
            QJsonArray regions;
            for (const auto& r : track.regions)
                regions.append(QJsonObject { { "file", r.file }, { "source", r.source }, { "start", static_cast<qint64>(r.start) }, { "dropX", r.dropX } });
            tracks.append(QJsonObject { { "name", track.name }, { "regions", regions } });
        }
        QJsonArray parameters;
        for (const double v : parameterValues)
            parameters.append(v);
        const auto state = instance->componentState();
        QJsonObject out { { "tracks", tracks },
                          { "framesPerPixel", static_cast<double>(TrackView::framesPerPixel) },
                          { "plugin", QJsonObject { { "component", QString::fromLatin1(QByteArray(state.data(), static_cast<int>(state.size())).toBase64()) },
                                                    { "parameters", parameters },
                                                    { "edits", handler.edits },
                                                    { "restarts", handler.restarts } } } };
        QFile f(sessionFile + ".part");
        if (! f.open(QIODevice::WriteOnly))
            return false;
        f.write(QJsonDocument(out).toJson());
        f.close();
        QFile::remove(sessionFile);
        if (! f.rename(sessionFile))
            return false;
        main.modified = false;
        return true;
    };
    main.save = save;

    bool quitting = false;
    const auto quit = [&] {
        if (quitting)
            return;
        quitting = true;
        editor->closeView();
        app.quit();
    };
    main.quit = quit;

    view->log = note;
    view->onChange = [&](const QString& what) {
        main.modified = true;
        writeLayout();
        note(what);
    };
    auto* shortcut = new QShortcut(QKeySequence::Save, &main);
    QObject::connect(shortcut, &QShortcut::activated, [&] { save(); });
    // The transport's key, as Qt hosts bind it: in whichever of the host's windows is
    // active, the plug-in's editor window too (while the host has the keys).
    int transportPresses = 0;
    auto* transport = new QShortcut(QKeySequence(Qt::Key_Space), &main);
    transport->setContext(Qt::ApplicationShortcut);
    QObject::connect(transport, &QShortcut::activated, [&] { note(QString("shortcut: transport %1").arg(++transportPresses)); });

    main.show();
    writeLayout();

    const auto openEditor = [&]() -> QString {
        QString why;
        if (! editor->open(why))
            return "error " + why;
        writeLayout();
        return QString("editor 0x%1").arg(static_cast<qulonglong>(editor->winId()), 0, 16);
    };
    if (! args.contains("--no-editor"))
        note(openEditor());

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[512];
        const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0)
        {
            input.setEnabled(false);
            quit();
            return;
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n'))
        {
            const auto command = QString::fromStdString(pending.substr(0, newline)).trimmed();
            pending.erase(0, newline + 1);
            if (command == "open-editor")
                answer(openEditor());
            else if (command == "close-editor")
            {
                editor->closeView();
                answer("editor closed");
            }
            else if (command == "save")
                answer(save() ? "saved " + sessionFile : QString("error not saved"));
            else if (command == "layout")
            {
                writeLayout();
                answer("layout " + layoutFile);
            }
            else if (command == "quit")
                quit();
            else
                answer("error unknown command " + command);
        }
    });

    const int code = app.exec();
    editor.reset();
    instance->setComponentHandler(nullptr);
    instance.reset();
    module->unload();
    answer("bye");
    return code;
}
