#pragma once
// Shared looks of the main window: the smaller text sizes, the secondary text colour, the dark
// palette test, the settings icon and the program's icon. GUI thread only.

#include <QColor>
#include <QFont>
#include <QIcon>

class QWidget;

namespace uvo::appearance {

// The application font scaled down: the table's small text, footnotes and captions.
QFont smallFont();
QFont footnoteFont();
QFont captionFont();

// Text of lesser importance: the window text at reduced opacity.
QColor secondaryTextColor();
// Gives a label (or any widget drawing WindowText) the secondary text colour.
void useSecondaryText(QWidget* widget);

// Whether the application's palette is dark (window background darker than its text).
bool darkPalette();

// A gear for the settings button: the theme's icon when there is one, else one drawn here.
QIcon settingsIcon();

// The program's own icon (a speech bubble holding a sound wave), for its windows.
QIcon applicationIcon();

}  // namespace uvo::appearance
