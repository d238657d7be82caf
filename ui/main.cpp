// Qovanta Uvo: a speaker-labelled Japanese transcript from a recording, made on this machine.
#include "core/Folders.h"
#include "ui/AppDelegate.h"
#include "ui/ContentView.h"

#include <QApplication>

int main(int argc, char** argv)
{
    uvo::setApplicationIdentity();
    QApplication app(argc, argv);

    uvo::AppDelegate delegate;
    if (!delegate.applicationWillFinishLaunching()) return 0;

    uvo::ContentView window;
    delegate.installMenus(&window);
    window.show();
    delegate.applicationDidFinishLaunching({&window});
    return app.exec();
}
