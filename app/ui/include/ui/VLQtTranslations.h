#pragma once

class QCoreApplication;

// Installs Qt's own Chinese texts (context menus of text fields, standard buttons, the folder
// chooser) whatever the system locale: every other text of the program is Chinese too. Returns
// false when the translation is not installed; Qt's English texts stay then.
bool VLInstallQtChineseTranslations(QCoreApplication& app);
