#pragma once
// Qt's own texts (the open and save dialogs, the standard buttons, the context menus of text fields)
// in the language of this program's windows, which speak Japanese.
//
//   QApplication app(argc, argv);
//   installQtTranslations(app);       // once, before the first window
//
// Without Debian's qt6-translations-l10n (or another copy of Qt's catalogues) nothing is installed
// and Qt's texts stay English. GUI thread only.

#include <QLocale>

class QCoreApplication;
class QTranslator;

namespace uvo {

// The language of the program's texts.
QLocale userInterfaceLocale();

// Installs Qt's catalogue for `locale` on `app`; returns the installed translator (owned by `app`),
// or nullptr when no catalogue for that language was found.
QTranslator* installQtTranslations(QCoreApplication& app, const QLocale& locale = userInterfaceLocale());

}  // namespace uvo
