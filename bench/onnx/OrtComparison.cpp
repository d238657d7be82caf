// Our ONNX runtime against ONNX Runtime (the yardstick) on the calls a diarization run makes:
// the same model files and inputs, the two runtimes taking turns call by call, so that load from
// other work on the machine falls on both alike. Prints per case the median time of each and the
// median of the per-pair ratios ONNX Runtime / ours (above 1: we are faster).
//
//   onnx_compare [--rounds N] [--pause-ms MS] [--segmentation FILE] [--embedding FILE] [--only TEXT]
//
// Before every call both runtimes rest for --pause-ms (default 100): ONNX Runtime's threads keep
// spinning for tens of milliseconds after its call returns, and a call of ours started at once
// shares the processors with them (an 8-thread embedding then takes 1.3-2x as long); after the
// pause each call starts on a machine that the other runtime has left idle.
//
// Without model files, segmentation-3.0-like and ResNet34-like graphs of the real sizes (random
// weights) are written to a temporary folder. ONNX Runtime runs in node (bench/onnx/ort, set up
// once with `npm ci` there); it is a benchmark dependency only.
#include "platform/onnx/Onnx.h"
#include "tests/platform/onnx/NetworkModels.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

using namespace uvo::onnx;

namespace {

using Shape = std::vector<int64_t>;

constexpr std::size_t kWarmUpCalls = 3;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "onnx_compare: %s\n", what.c_str());
    std::exit(1);
}

// The node process that runs ONNX Runtime, one request and one answer per line.
class Yardstick {
public:
    explicit Yardstick(const QString& script)
    {
        m_node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_node.start(QStringLiteral("node"), {script});
        if (!m_node.waitForStarted(10000)) fail("node could not be started");
    }
    ~Yardstick()
    {
        m_node.closeWriteChannel();
        if (!m_node.waitForFinished(5000)) m_node.kill();
    }

    QJsonObject ask(const QJsonObject& request)
    {
        m_node.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        while (!m_node.canReadLine()) {
            if (!m_node.waitForReadyRead(600000)) fail("ONNX Runtime stopped answering (did `npm ci` run in bench/onnx/ort?)");
        }
        const QJsonObject answer = QJsonDocument::fromJson(m_node.readLine()).object();
        if (!answer.value(QStringLiteral("ok")).toBool())
            fail("ONNX Runtime: " + answer.value(QStringLiteral("error")).toString().toStdString());
        return answer;
    }

private:
    QProcess m_node;
};

QJsonArray shapesJson(const std::vector<Shape>& shapes)
{
    QJsonArray all;
    for (const Shape& s : shapes) {
        QJsonArray one;
        for (int64_t d : s) one.append(static_cast<qint64>(d));
        all.append(one);
    }
    return all;
}

int64_t elements(const Shape& s)
{
    int64_t n = 1;
    for (int64_t d : s) n *= d;
    return n;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0);
}

struct Case {
    std::string name;
    std::string model;  // "seg" or "emb"
    int threads;
    // The shapes of one turn of one round; `round` numbers the rounds from 0.
    std::function<std::vector<Shape>(int round)> shapes;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 7;
    int pauseMs = 100;
    QString segPath, embPath, only;
    const QStringList args = app.arguments();
    for (int k = 1; k + 1 < args.size(); k += 2) {
        if (args[k] == QLatin1String("--rounds")) rounds = std::max(1, args[k + 1].toInt());
        else if (args[k] == QLatin1String("--pause-ms")) pauseMs = std::max(0, args[k + 1].toInt());
        else if (args[k] == QLatin1String("--segmentation")) segPath = args[k + 1];
        else if (args[k] == QLatin1String("--embedding")) embPath = args[k + 1];
        else if (args[k] == QLatin1String("--only")) only = args[k + 1];
        else fail("unknown option " + args[k].toStdString());
    }
    QTemporaryDir dir;
    if (!dir.isValid()) fail("no temporary folder");
    auto writeFile = [&](const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) fail("cannot write " + path.toStdString());
        return path;
    };
    if (segPath.isEmpty()) segPath = writeFile(QStringLiteral("segmentation.onnx"), QByteArray::fromStdString(test::segmentationModel({})));
    if (embPath.isEmpty()) embPath = writeFile(QStringLiteral("embedding.onnx"), QByteArray::fromStdString(test::embeddingModel({})));

    std::map<std::string, Model> ours;
    for (const auto& [key, path] : {std::pair{std::string("seg"), segPath}, std::pair{std::string("emb"), embPath}}) {
        auto m = Model::load(path);
        if (!m) fail("our runtime cannot load " + path.toStdString() + ": " + m.error().description.toStdString());
        ours.emplace(key, std::move(*m));
    }

    // One input per model, long enough for every shape below; both runtimes read the same values.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::map<std::string, std::vector<float>> data;
    data["seg"].resize(32 * 160000);
    data["emb"].resize(16 * 1100 * 80);
    for (auto& [key, v] : data)
        for (float& x : v) x = noise(rng);

    Yardstick ort(QStringLiteral(UVO_ORT_SCRIPT));
    for (const auto& [key, v] : data) {
        const QString path = writeFile(QString::fromStdString(key) + QStringLiteral(".f32"),
                                       QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size() * 4)));
        ort.ask({{"op", "input"}, {"id", QString::fromStdString(key)}, {"path", path}});
    }
    for (int threads : {1, 8})
        for (const auto& [key, path] : {std::pair{std::string("seg"), segPath}, std::pair{std::string("emb"), embPath}})
            ort.ask({{"op", "load"}, {"id", QString::fromStdString(key + std::to_string(threads))}, {"path", path}, {"threads", threads}});

    auto fixed = [](Shape s, int reps) { return [s, reps](int) { return std::vector<Shape>(static_cast<std::size_t>(reps), s); }; };
    const std::vector<Case> cases{
        {"segmentation [2,1,160000]", "seg", 1, fixed({2, 1, 160000}, 3)},
        {"embedding [1,998,80]", "emb", 1, fixed({1, 998, 80}, 2)},
        // As the engine calls it: every call a length not seen before.
        {"embedding [1,900+r,80] new length", "emb", 1,
         [](int round) {
             std::vector<Shape> v;
             for (int k = 0; k < 3; ++k) v.push_back({1, 900 + (round * 3 + k) * 7 % 100, 80});
             return v;
         }},
        {"segmentation [1,1,160000]", "seg", 8, fixed({1, 1, 160000}, 5)},
        {"embedding [1,200,80]", "emb", 8, fixed({1, 200, 80}, 10)},
        {"embedding [16,200,80]", "emb", 8, fixed({16, 200, 80}, 3)},
        {"segmentation [32,1,160000]", "seg", 8, fixed({32, 1, 160000}, 2)},
    };

    std::printf("%-36s %7s %10s %10s %8s\n", "case", "threads", "ours ms", "ORT ms", "ORT/ours");
    for (const Case& c : cases) {
        if (!only.isEmpty() && !QString::fromStdString(c.name).contains(only)) continue;
        Model& model = ours.at(c.model);
        model.setThreadCount(c.threads);
        const std::string inputName = model.inputNames().at(0);
        const std::vector<float>& values = data.at(c.model);
        const QString session = QString::fromStdString(c.model + std::to_string(c.threads));
        auto runOurs = [&](const std::vector<Shape>& shapes) {
            std::vector<double> ms;
            for (const Shape& s : shapes) {
                const Tensor x = Tensor::fromFloats(s, std::span<const float>(values.data(), static_cast<std::size_t>(elements(s))));
                const auto t0 = std::chrono::steady_clock::now();
                auto out = model.run({{inputName, x}});
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                if (!out) fail("our runtime: " + out.error().description.toStdString());
            }
            return ms;
        };
        auto runOrt = [&](const std::vector<Shape>& shapes) {
            std::vector<double> ms;
            for (const auto v : ort.ask({{"op", "time"}, {"session", session}, {"input", QString::fromStdString(c.model)},
                                         {"shapes", shapesJson(shapes)}})
                                    .value(QStringLiteral("ms"))
                                    .toArray())
                ms.push_back(v.toDouble());
            return ms;
        };
        // Warm-up of both, a few calls each (the first ones also fill memory pools and caches),
        // with shapes of their own so that the new-length case stays new.
        std::vector<Shape> warm(kWarmUpCalls, c.shapes(0).front());
        if (c.name.find("new length") != std::string::npos)
            for (std::size_t k = 0; k < warm.size(); ++k) warm[k][1] = 1050 + static_cast<int64_t>(k);
        runOurs(warm);
        runOrt(warm);
        // Call by call, the two take turns (who goes first alternates), so that each pair of calls
        // meets the same load on the machine; the ratio is the median of the pairs' ratios.
        std::vector<double> oursMs, ortMs, ratios;
        int turn = 0;
        for (int r = 0; r < rounds; ++r)
            for (const Shape& shape : c.shapes(r)) {
                double a = 0, b = 0;
                const auto pause = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs)); };
                if (turn++ % 2 == 0) {
                    pause();
                    a = runOurs({shape}).front();
                    pause();
                    b = runOrt({shape}).front();
                } else {
                    pause();
                    b = runOrt({shape}).front();
                    pause();
                    a = runOurs({shape}).front();
                }
                oursMs.push_back(a);
                ortMs.push_back(b);
                ratios.push_back(b / a);
            }
        const double a = median(oursMs), b = median(ortMs), ratio = median(ratios);
        // How far our result is from ONNX Runtime's, relative to the largest value.
        const Shape first = c.shapes(0).front();
        const Tensor x = Tensor::fromFloats(first, std::span<const float>(values.data(), static_cast<std::size_t>(elements(first))));
        auto mine = model.run({{inputName, x}});
        if (!mine) fail("our runtime: " + mine.error().description.toStdString());
        const QJsonArray theirs = ort.ask({{"op", "output"}, {"session", session}, {"input", QString::fromStdString(c.model)},
                                           {"shape", shapesJson({first}).at(0)}})
                                      .value(QStringLiteral("values"))
                                      .toArray();
        const std::span<const float> v = (*mine)[0].floats();
        if (static_cast<qsizetype>(v.size()) != theirs.size()) fail("the two runtimes give outputs of different sizes");
        double diff = 0, scale = 0;
        for (std::size_t k = 0; k < v.size(); ++k) {
            const double t = theirs.at(static_cast<qsizetype>(k)).toDouble();
            diff = std::max(diff, std::abs(static_cast<double>(v[k]) - t));
            scale = std::max(scale, std::abs(t));
        }
        std::printf("%-36s %7d %10.1f %10.1f %8.2f   max diff %.2g (largest value %.3g)\n", c.name.c_str(), c.threads, a, b, ratio,
                    diff, scale);
        std::fflush(stdout);
    }
    return 0;
}
