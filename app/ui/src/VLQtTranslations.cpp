#include "ui/VLQtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

bool VLInstallQtChineseTranslations(QCoreApplication& app) {
    auto* translator = new QTranslator(&app);
    // Named outright rather than by the system locale, which is often C or English.
    if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}
