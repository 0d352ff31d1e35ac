// The agent's own images by name: the tray cog "cog" and its animation frames "cog1" to "cog20", the
// row buttons "dlStop", "dlResume", "dlPlay", "dlReveal" each with a "Pressed" and a "Rollover" form,
// and the progress fill "progressBar".
//
// The images are vector drawings compiled into the library and rendered on demand, so they stay sharp
// at any size and device pixel ratio. An unknown name gives a null icon or pixmap, which leaves a
// button without an image. The resources register themselves on first use; callers need no setup.
//
// Main thread only, and only while a QGuiApplication exists (QPixmap and QIcon need one).
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

// Whether `name` is one of the agent's images.
bool hasAgentImage(const QString &name);

// The image's natural size in logical units (14 x 14 for a button, 22 x 22 for the cog); an invalid
// size for an unknown name.
QSize agentImageSize(const QString &name);

// An icon that renders the drawing afresh for every size and scale asked of it (tray, buttons).
QIcon agentIcon(const QString &name);

// The drawing rendered into `logicalSize` at `devicePixelRatio`: a pixmap of logicalSize x ratio
// pixels (rounded up) that reports the ratio, so painting it at logicalSize uses every pixel. Null for
// an unknown name, an empty size or a ratio that is not positive.
QPixmap agentPixmap(const QString &name, const QSize &logicalSize, qreal devicePixelRatio);
