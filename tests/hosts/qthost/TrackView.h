#pragma once

// The Qt host double's track view: audio tracks as lanes on a timeline, which take file drops
// with Qt's own handling, as Qt hosts' track views do. As soon as a drag enters (and as it
// moves) the view reads the dragged URLs (Qt asks the drag's source for text/uri-list and
// waits for the answer on this thread), and accepts a drag of existing local files. A drop on
// a lane imports each file into that track at the drop's x; a drop below the lanes makes a
// new track named after the file, with the file at the drop's x. Importing copies the file
// into the session's audio folder.

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

struct Region
{
    QString file;    // the imported copy
    QString source;  // the file dropped
    long long start = 0;  // in frames
    int dropX = 0;        // the drop's x in the view, in the server's pixels
};

struct Track
{
    QString name;
    std::vector<Region> regions;
};

class TrackView final : public QWidget
{
public:
    explicit TrackView(QString audioFolder);

    static constexpr int headerWidth = 160;
    static constexpr int rulerHeight = 28;
    static constexpr int laneHeight = 120;
    static constexpr long long framesPerPixel = 480;  // per pixel of the widget (100 px a second at 48 kHz)

    std::vector<Track> tracks;
    /** After every drop, with what happened ("drop 1 file(s) on Track 1 at frame 9600"). */
    std::function<void(const QString&)> onChange;
    /** For the log: each drag's enter, data wait, accept, leave and drop. */
    std::function<void(const QString&)> log;

    /** A lane's rectangle in this widget. */
    QRect laneRect(int index) const;
    /** The area below the last lane. */
    QRect belowRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    /** The dragged local files that exist, read from the drag's data (which makes Qt ask the
        source for it), each time, as a track view checks what it would take. */
    QStringList draggedFiles(const class QMimeData* data, const char* when);
    QString importFile(const QString& path);

    QString audioFolder;
};
