// One start of the program as far as the single-instance guard goes, for the tests that start many.
//
//   instance_probe <key> start [gate]
//          runs the guard and prints "server" or "client"; a server then prints "activated" for every
//          start that asked it to come forward, and ends when stdin closes. With `gate` (a named
//          pipe) it first prints "ready" and waits until the pipe is opened for writing: the kernel
//          then wakes every probe waiting on it at once, so their guards run at the same moment.
//   instance_probe <key> hold-lock   takes the guard's lock, prints "locked" and waits to be killed
//
// Everything it prints is one line per event, flushed at once.
#include "ui/app/AppDelegate.h"

#include <QCoreApplication>
#include <QLockFile>
#include <QSocketNotifier>

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {
void say(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) return 2;
    const QString key = QString::fromLocal8Bit(argv[1]);
    const char* mode = argv[2];

    if (std::strcmp(mode, "hold-lock") == 0) {
        QLockFile lock(uvo::AppDelegate::lockFilePath(key));
        if (!lock.tryLock(10000)) return 3;
        say("locked");
        for (;;) ::pause();
    }
    if (std::strcmp(mode, "start") != 0) return 2;

    if (argc > 3) {
        say("ready");
        const int gate = ::open(argv[3], O_RDONLY);
        if (gate < 0) return 4;
        ::close(gate);
    }

    uvo::AppDelegate delegate(key);
    if (!delegate.applicationWillFinishLaunching()) {
        say("client");
        return 0;
    }
    say("server");
    QObject::connect(&delegate, &uvo::AppDelegate::activationRequested, [] { say("activated"); });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) app.quit();
    });
    return app.exec();
}
