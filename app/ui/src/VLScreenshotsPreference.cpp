#include "ui/VLScreenshots.h"

QStringList vlRenderPreferenceScreenshots(const QString& dir) {
    (void)dir;
    return {};
}
