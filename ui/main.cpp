// Qovanta Uvo: a speaker-labelled Japanese transcript from a recording, made on this machine.
#include "core/Folders.h"
#include "core/services/EngineFactory.h"
#include "ui/AppDelegate.h"
#include "ui/ContentView.h"

#include "core/text/TextProcessing.h"

#include <QApplication>
#include <QMessageBox>

#ifdef UVO_HAVE_ENGINES
#include "platform/engines/ApplicationEngineFactory.h"
#endif

namespace {
constexpr QSize kInitialWindowSize(960, 680);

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
    // The window keeps no size of its own; this first size only keeps the four columns readable on
    // desktops whose window manager would open it at its bare minimum.
    window.resize(window.sizeHint().expandedTo(kInitialWindowSize));
    window.show();
    // Without the Japanese dictionary the transcript still comes out, but without rule-based
    // punctuation and dictionary corrections: say so once, at start-up.
    if (auto opened = uvo::text::openTextLayer(); !opened) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Qovanta Uvo"), opened.error().description,
                                    QMessageBox::Ok, &window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
    delegate.applicationDidFinishLaunching({&window});
    return app.exec();
}
