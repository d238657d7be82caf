// Qovanta Uvo: a speaker-labelled Japanese transcript from a recording, made on this machine.
#include "core/Folders.h"
#include "core/pipeline/ChunkPlan.h"
#include "core/text/TextProcessing.h"
#include "platform/engines/ApplicationEngineFactory.h"
#include "ui/app/AppDelegate.h"
#include "ui/app/Appearance.h"
#include "ui/app/ModelDownloadFailureAlert.h"
#include "ui/app/QtTranslations.h"
#include "ui/mainwindow/ContentView.h"

#include <QApplication>
#include <QMessageBox>

namespace {
constexpr QSize kInitialWindowSize(960, 680);
}  // namespace

int main(int argc, char** argv)
{
    uvo::setApplicationIdentity();
    QApplication app(argc, argv);
    uvo::installQtTranslations(app);
    // Ties the windows to the installed desktop entry (its name and icon in docks and switchers).
    QGuiApplication::setDesktopFileName(QStringLiteral("qovanta-uvo"));
    QApplication::setWindowIcon(uvo::appearance::applicationIcon());

    uvo::AppDelegate delegate;
    if (!delegate.applicationWillFinishLaunching()) return 0;
    // Only now: a second instance must not take the chunk file of the first one's run.
    uvo::pipeline::removeLeftoverChunkFiles();

    uvo::ContentView window(uvo::ContentView::Options{uvo::makeApplicationEngineFactory(), nullptr, nullptr});
    delegate.installMenus(&window);
    // The window keeps no size of its own; this first size only keeps the four columns readable on
    // desktops whose window manager would open it at its bare minimum.
    window.resize(window.sizeHint().expandedTo(kInitialWindowSize));
    window.show();
    uvo::announceModelDownloadFailures(window.vm(), &window);
    // Without the Japanese dictionary the transcript still comes out, but without rule-based
    // punctuation and dictionary corrections: say so once, at start-up.
    if (auto opened = uvo::text::openTextLayer(); !opened) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Qovanta Uvo"), opened.error().description,
                                    QMessageBox::Ok, &window);
        box->setTextFormat(Qt::PlainText);  // the description names paths as they are
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
    delegate.applicationDidFinishLaunching({&window});
    return app.exec();
}
