/*
 * Draws the lanes and turns file drops into regions. Enter, move and drop all filter the drag
 * through draggedFiles; a drop then picks its lane with the same rectangles that painting uses,
 * copies the files and appends regions to the public tracks. Only after that does it repaint and
 * call log and onChange, so listeners see the finished state.
 */
#include "TrackView.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QPainter>
#include <QUrl>

#include <algorithm>
#include <cmath>

TrackView::TrackView(QString folder) : audioFolder(std::move(folder))
{
    setAcceptDrops(true);
    tracks.push_back({ "Track 1", {} });
    tracks.push_back({ "Track 2", {} });
    // 28 + 3 * 120 = 388 pixels high: the two starting lanes and one lane's height below them for
    // drops that make a track.
    setMinimumSize(800, rulerHeight + 3 * laneHeight);
}

// Lane 1 starts at y = 28 + 120 = 148. The header column is left out, and the index isn't checked
// against tracks.
QRect TrackView::laneRect(int index) const
{
    return { headerWidth, rulerHeight + index * laneHeight, std::max(width() - headerWidth, 0), laneHeight };
}

QRect TrackView::belowRect() const
{
    // With two tracks this is 28 + 240 = 268. Once the lanes fill the widget the height is 0 and
    // the rectangle contains no point.
    const int top = rulerHeight + static_cast<int>(tracks.size()) * laneHeight;
    return { headerWidth, top, std::max(width() - headerWidth, 0), std::max(height() - top, 0) };
}

void TrackView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(40, 42, 46));
    p.fillRect(QRect(0, 0, width(), rulerHeight), QColor(60, 62, 68));
    p.setPen(QColor(200, 200, 200));
    for (int s = 0; headerWidth + s * 100 < width(); ++s)
        p.drawText(headerWidth + s * 100 + 3, rulerHeight - 8, QString::number(s) + " s");
    for (size_t i = 0; i < tracks.size(); ++i)
    {
        const auto lane = laneRect(static_cast<int>(i));
        p.fillRect(QRect(0, lane.y(), headerWidth, lane.height() - 1), QColor(70, 74, 80));
        p.fillRect(lane.adjusted(0, 0, 0, -1), QColor(52, 55, 60));
        p.setPen(QColor(230, 230, 230));
        p.drawText(QRect(8, lane.y(), headerWidth - 16, lane.height()), Qt::AlignVCenter, tracks[i].name);
        for (const auto& region : tracks[i].regions)
        {
            // The inverse of the drop's calculation: frame 9600 is 20 pixels past the header, x =
            // 180. The block's width is fixed and says nothing of the file's length.
            const int x = headerWidth + static_cast<int>(region.start / framesPerPixel);
            p.fillRect(QRect(x, lane.y() + 6, 200, lane.height() - 12), QColor(90, 140, 200));
            p.drawText(QRect(x + 4, lane.y() + 6, 196, 20), Qt::AlignLeft, QFileInfo(region.file).fileName());
        }
    }
}

QStringList TrackView::draggedFiles(const QMimeData* data, const char* when)
{
    QStringList files;
    if (data == nullptr || ! data->hasUrls())
        return files;
    QElapsedTimer waited;
    waited.start();
    // The read that may wait for the drag's source; the timer starts just before it.
    const auto urls = data->urls();
    for (const auto& url : urls)
        if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile())
            files << url.toLocalFile();
    if (log)
        log(QString("%1: %2 file(s), the data came in %3 ms").arg(when).arg(files.size()).arg(waited.elapsed()));
    return files;
}

void TrackView::dragEnterEvent(QDragEnterEvent* event)
{
    if (! draggedFiles(event->mimeData(), "drag enter").isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TrackView::dragMoveEvent(QDragMoveEvent* event)
{
    if (! draggedFiles(event->mimeData(), "drag move").isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TrackView::dragLeaveEvent(QDragLeaveEvent*)
{
    if (log)
        log("drag leave");
}

QString TrackView::importFile(const QString& path)
{
    QDir().mkpath(audioFolder);
    const QFileInfo info(path);
    QString target = QDir(audioFolder).filePath(info.fileName());
    // A taken name gets a number from 2 up: kick.wav, then kick-2.wav, then kick-3.wav.
    // QFile::copy doesn't overwrite, so the free name has to be found first.
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = QDir(audioFolder).filePath(info.completeBaseName() + "-" + QString::number(n) + "." + info.suffix());
    // An empty string tells the caller that the copy failed.
    return QFile::copy(path, target) ? target : QString();
}

void TrackView::dropEvent(QDropEvent* event)
{
    const auto files = draggedFiles(event->mimeData(), "drop");
    if (files.isEmpty())
    {
        event->ignore();
        return;
    }
    const QPoint at = event->position().toPoint();
    int lane = -1;
    for (size_t i = 0; i < tracks.size(); ++i)
        if (laneRect(static_cast<int>(i)).contains(at))
            lane = static_cast<int>(i);
    // The ruler and the track headers lie in neither kind of rectangle, so drops there are
    // refused.
    if (lane < 0 && ! belowRect().contains(at))
    {
        event->ignore();
        return;
    }
    // A drop at x = 180 starts at (180 - 160) * 480 = frame 9600. All files of one drop share this
    // start.
    const long long start = std::max(0, at.x() - headerWidth) * framesPerPixel;
    // Measured from the widget's left edge, header included: x = 180 at a ratio of 2 gives 360.
    const int dropX = static_cast<int>(std::lround(at.x() * devicePixelRatioF()));
    QStringList done;
    for (const auto& file : files)
    {
        const auto copy = importFile(file);
        if (copy.isEmpty())
            continue;
        // The track is made only once a copy has succeeded, so a failed import leaves no empty
        // track. Setting lane sends the drop's remaining files to this same track.
        if (lane < 0)
        {
            tracks.push_back({ QFileInfo(file).completeBaseName(), {} });
            lane = static_cast<int>(tracks.size()) - 1;
        }
        tracks[static_cast<size_t>(lane)].regions.push_back({ copy, file, start, dropX });
        done << QString("%1 on %2 at frame %3").arg(QFileInfo(file).fileName(), tracks[static_cast<size_t>(lane)].name).arg(start);
    }
    event->acceptProposedAction();
    update();
    if (log)
        log("drop: " + done.join("; "));
    if (onChange)
        onChange("drop " + done.join("; "));
}
