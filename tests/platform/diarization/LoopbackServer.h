/*
 * Gathers the bytes of each connection until the blank line that ends the request's headers, looks
 * up the path among the registered answers, writes one reply and closes. All of this runs in Qt
 * signal handlers, so the event loop of the server's thread has to turn while a client waits.
 * Answers must be registered before their request arrives; other paths get a 404.
 */
#pragma once
// A tiny HTTP/1.1 server on the loopback interface for fetch tests: each path has a canned answer;
// an answer may declare more bytes than it sends and then close, like a dropped connection.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace uvo::diarization::test {

struct CannedAnswer {
    int status = 200;
    QByteArray body;
    // With 50000 declared and a body of 20000, the client sees the connection close 30000 bytes
    // early.
    qint64 declaredLength = -1;  // -1: the body's size
};

class LoopbackServer : public QObject {
public:
    LoopbackServer()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QUrl base() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort())); }
    void answer(const QString& path, CannedAnswer a) { m_answers.insert(path, std::move(a)); }
    int requests() const { return m_requests; }

private:
    void serve(QTcpSocket* socket)
    {
        QByteArray& buffer = m_pending[socket];
        buffer += socket->readAll();
        const int end = buffer.indexOf("\r\n\r\n");
        // The headers may arrive in pieces; what came so far stays in m_pending.
        if (end < 0) return;
        const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
        // Ends the life of the buffer reference, so the request line is copied out first.
        m_pending.remove(socket);
        ++m_requests;
        const QString path = requestLine.size() > 1 ? QString::fromLatin1(requestLine[1]) : QString();
        const CannedAnswer a = m_answers.value(path, CannedAnswer{404, "not here", -1});
        const qint64 length = a.declaredLength >= 0 ? a.declaredLength : a.body.size();
        QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + (a.status == 200 ? " OK" : " Error") + "\r\n";
        head += "Content-Type: application/octet-stream\r\nConnection: close\r\n";
        head += "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
        socket->write(head + a.body);
        // Closes only once the written bytes are sent.
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QString, CannedAnswer> m_answers;
    QHash<QTcpSocket*, QByteArray> m_pending;
    int m_requests = 0;
};

}  // namespace uvo::diarization::test
