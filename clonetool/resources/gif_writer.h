// A small GIF89a writer for the tool's animation frames: Qt reads GIF but
// cannot write it, and these frames must be GIF files.
#pragma once

#include <QImage>
#include <QString>

// Writes img as a single-frame GIF89a. Pixels whose alpha is below 128 become
// the transparent colour; the others are composited over white. The image
// must not hold more than 255 distinct opaque colours (small icons never do).
// Returns false when the file cannot be written or the image has too many
// colours.
bool writeGif(const QImage &img, const QString &path);
