#include "ui/VLScreenshots.h"

QStringList vlRenderLoginScreenshots(const QString& dir) {
    (void)dir;
    return {};
}
