// The ONNX operator conformance cases shipped by Debian's libonnx-testdata: every case that uses
// one of our operators runs against its expected outputs. A case is skipped only when it needs an
// operator, element type or attribute this runtime does not have; the lists are printed.
#include "platform/onnx/ModelFile.h"
#include "platform/onnx/Kernel.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace uvo::onnx {
namespace {

const QString kDataRoot = QStringLiteral("/usr/share/libonnx-testdata/data");

// An unreadable file comes back as an empty array, the same as an empty file, so the caller sees
// whatever the parser makes of zero bytes.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The span owns nothing and points into b, so b must outlive it. In nested calls such as
// parseTensor(bytesOf(readFile(...))) the temporary array lives until the whole expression ends,
// which covers the parse.
std::span<const std::byte> bytesOf(const QByteArray& b)
{
    return {reinterpret_cast<const std::byte*>(b.constData()), static_cast<std::size_t>(b.size())};
}

struct Case {
    QString dir;
    std::set<std::string> ops;
};

// Every case folder with the operators its model uses (read once per process).
const std::vector<Case>& allCases()
{
    // Built on the first call and kept, since the parameterized test below walks the list again
    // for each operator.
    static const std::vector<Case> cases = [] {
        std::vector<Case> v;
        for (const char* group : {"node", "pytorch-converted", "pytorch-operator", "simple"}) {
            QDir root(kDataRoot + QLatin1Char('/') + QLatin1String(group));
            for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
                Case c{root.filePath(name), {}};
                auto def = parseModel(bytesOf(readFile(c.dir + QStringLiteral("/model.onnx"))));
                // Operators outside the default domain are stored as domain.opType, so they cannot
                // match a plain name from supportedOperators(). A folder whose model does not
                // parse keeps an empty set, which matches no operator.
                if (def)
                    for (const NodeDef& n : def->graph.nodes) c.ops.insert(n.domain.empty() ? n.opType : n.domain + "." + n.opType);
                v.push_back(std::move(c));
            }
        }
        return v;
    }();
    return cases;
}

template <class T>
bool closeEnough(T got, T want)
{
    if constexpr (std::is_floating_point_v<T>) {
        // NaN and infinity need their own tests before the tolerance: NaN compares unequal to
        // itself, and infinity minus infinity is NaN, which would fail the <= check even for equal
        // values.
        if (std::isnan(want)) return std::isnan(got);
        if (std::isinf(want)) return got == want;
        // The absolute part decides near zero and the relative part above about 0.01. An expected
        // 0 allows 0.00001, an expected 2 allows 0.00201.
        return std::abs(static_cast<double>(got) - static_cast<double>(want)) <= 1e-5 + 1e-3 * std::abs(static_cast<double>(want));
    } else {
        return got == want;
    }
}

// Compares one output; an empty string means equal within tolerance.
std::string compare(const Tensor& got, const Tensor& want)
{
    // Type and shape are compared first because the loop below reads both tensors as one type T
    // and indexes both with the element count of got.
    if (got.type() != want.type())
        return std::string("element type ") + elementTypeName(got.type()) + ", expected " + elementTypeName(want.type());
    if (got.shape() != want.shape()) return "shape differs";
    std::string mismatch;
    // Instantiated for the element type that dispatchType selects. The finding leaves through the
    // captured mismatch, not through the returned Result.
    auto check = [&](auto tag) -> Result<void> {
        using T = typename decltype(tag)::type;
        const T* g = got.data<T>();
        const T* w = want.data<T>();
        for (int64_t k = 0; k < got.elementCount(); ++k)
            if (!closeEnough(g[k], w[k])) {
                mismatch = "element " + std::to_string(k) + " is " + std::to_string(static_cast<double>(g[k])) + ", expected "
                           + std::to_string(static_cast<double>(w[k]));
                break;
            }
        return {};
    };
    (void)dispatchType(got.type(), "compare", check, true);
    return mismatch;
}

class Conformance : public ::testing::TestWithParam<std::string> {};

TEST_P(Conformance, every_case_of_the_operator_matches_its_expected_outputs)
{
    if (!QDir(kDataRoot).exists()) GTEST_SKIP() << "libonnx-testdata is not installed";
    const std::string op = GetParam();
    std::vector<std::string> ran, skipped;
    for (const Case& c : allCases()) {
        // A case that uses several operators runs again under each of them.
        if (!c.ops.count(op)) continue;
        const std::string caseName = QDir(c.dir).dirName().toStdString();
        auto model = Model::loadFromBytes(readFile(c.dir + QStringLiteral("/model.onnx")));
        if (!model) {
            const int code = model.error().code;
            // Just these two codes justify a skip. Any other load error, such as kMalformedModel,
            // means a shipped case was misread and ends the test for this operator.
            ASSERT_TRUE(code == kUnsupportedOperator || code == kUnsupportedFeature)
                << caseName << ": " << model.error().description.toStdString();
            skipped.push_back(caseName + " (" + model.error().description.toStdString() + ")");
            continue;
        }
        const QStringList sets = QDir(c.dir).entryList({QStringLiteral("test_data_set_*")}, QDir::Dirs, QDir::Name);
        ASSERT_FALSE(sets.isEmpty()) << caseName;
        for (const QString& set : sets) {
            const QString dir = c.dir + QLatin1Char('/') + set;
            std::vector<std::pair<std::string, Tensor>> inputs;
            const auto names = model->inputNames();
            // The files are numbered by position, so input_0.pb belongs to the first name of
            // inputNames().
            for (std::size_t k = 0; k < names.size(); ++k) {
                auto t = parseTensor(bytesOf(readFile(dir + QStringLiteral("/input_%1.pb").arg(k))));
                ASSERT_TRUE(t) << caseName << " input " << k << ": " << t.error().description.toStdString();
                inputs.emplace_back(names[k], std::move(*t));
            }
            auto out = model->run(inputs);
            ASSERT_TRUE(out) << caseName << ": " << out.error().description.toStdString();
            ASSERT_EQ(out->size(), model->outputNames().size());
            for (std::size_t k = 0; k < out->size(); ++k) {
                auto want = parseTensor(bytesOf(readFile(dir + QStringLiteral("/output_%1.pb").arg(k))));
                ASSERT_TRUE(want) << caseName << " output " << k;
                const std::string diff = compare((*out)[k], *want);
                // A mismatch is recorded without leaving the test, so the remaining outputs and
                // cases are still compared.
                EXPECT_EQ(diff, "") << caseName << "/" << set.toStdString() << " output " << k;
            }
        }
        ran.push_back(caseName);
    }
    std::string report = op + ": " + std::to_string(ran.size()) + " cases run:";
    for (const auto& n : ran) report += " " + n;
    if (!skipped.empty()) {
        report += "\n  skipped:";
        for (const auto& n : skipped) report += "\n    " + n;
    }
    std::printf("%s\n", report.c_str());
    // An operator whose cases were all skipped, or that no case uses, fails here instead of
    // passing with nothing checked.
    EXPECT_FALSE(ran.empty()) << "no case of " << op << " ran";
}

// The operator name becomes the test name suffix. GoogleTest accepts only letters, digits and
// underscores there and wants each name once, so a dotted name in supportedOperators() would need
// mapping.
INSTANTIATE_TEST_SUITE_P(Operators, Conformance, ::testing::ValuesIn(supportedOperators()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace uvo::onnx
