#include "ui/VLScreenshots.h"

QStringList vlRenderStatusScreenshots(const QString& dir) {
    (void)dir;
    return {};
}
