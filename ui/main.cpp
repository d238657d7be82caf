// Qovanta Uvo: a speaker-labelled Japanese transcript from a recording, made on this machine.
#include "core/Folders.h"
#include "core/services/EngineFactory.h"
#include "ui/AppDelegate.h"
#include "ui/ContentView.h"

#include <QApplication>

#ifdef UVO_HAVE_ENGINES
#include "platform/engines/ApplicationEngineFactory.h"
#endif

namespace {
std::shared_ptr<uvo::EngineFactory> applicationEngines()
{
#ifdef UVO_HAVE_ENGINES
    return uvo::makeApplicationEngineFactory();
#else
    return nullptr;  // the view model's factory that reports the engines as unavailable
#endif
}
}  // namespace

int main(int argc, char** argv)
{
    uvo::setApplicationIdentity();
    QApplication app(argc, argv);

    uvo::AppDelegate delegate;
    if (!delegate.applicationWillFinishLaunching()) return 0;

    uvo::ContentView window(uvo::ContentView::Options{applicationEngines(), nullptr, nullptr});
    delegate.installMenus(&window);
    window.show();
    delegate.applicationDidFinishLaunching({&window});
    return app.exec();
}
