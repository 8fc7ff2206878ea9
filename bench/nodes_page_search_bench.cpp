// Typing a search into the nodes page with 50,000 nodes: the time from a key press to the end of
// the repaint it causes, beside a bare QListView over a filter model of the same names as the
// reference. Run it on an optimised build, offscreen or under Xvfb, for example:
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target nodes_page_search_bench
//   QT_QPA_PLATFORM=offscreen build-release/bench/nodes_page_search_bench
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLineEdit>
#include <QListView>
#include <QStringListModel>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <vector>

#include "pages/nodes/nodes_page.h"
#include "support/frame_window.h"

namespace {

using namespace halvyn;

constexpr int kNodes = 50'000;
const char* kRegions[] = {"Japan", "Hong Kong", "United States", "Singapore", "Germany"};
const char* kCodes[] = {"JP", "HK", "US", "SG", "DE"};

std::vector<NodeInfo> makeNodes() {
  std::vector<NodeInfo> nodes;
  nodes.reserve(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    NodeInfo node;
    node.id = "node-" + std::to_string(i);
    node.name = std::string(kRegions[i % 5]) + " " + std::to_string(i);
    node.region = kRegions[i % 5];
    node.countryCode = kCodes[i % 5];
    node.city = i % 2 ? "Central" : "";
    node.latencyMs = (i * 37) % 500;
    node.loadPercent = (i * 13) % 101 - 1;
    node.tags = {"premium", i % 3 ? "udp" : "tcp"};
    if (i % 7 == 0) node.routeCategory = "streaming";
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Counts the paints of one widget.
class PaintCounter final : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// The keys typed, over and over: a query built up letter by letter and taken back again, so
// the list goes from all nodes to a few and back.
const std::vector<int>& keySequence() {
  static const std::vector<int> keys = [] {
    std::vector<int> k;
    for (char c : std::string("japan 12")) k.push_back(c);
    for (int i = 0; i < 8; ++i) k.push_back(Qt::Key_Backspace);
    return k;
  }();
  return keys;
}

// Presses one key in `field` and waits until `viewport` has been painted again.
double keyToRepaintMs(QLineEdit* field, QWidget* viewport, PaintCounter* counter, int key) {
  const int before = counter->paints;
  QElapsedTimer timer;
  timer.start();
  if (key == Qt::Key_Backspace) {
    QTest::keyClick(field, Qt::Key_Backspace);
  } else {
    QTest::keyClick(field, static_cast<char>(key));
  }
  while (counter->paints == before && timer.elapsed() < 2000) {
    QApplication::processEvents(QEventLoop::AllEvents);
  }
  return timer.nsecsElapsed() / 1e6;
}

void report(benchmark::State& state, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
  state.counters["max_ms"] = samples.back();
}

void runTyping(benchmark::State& state, QWidget* window, QLineEdit* field, QWidget* viewport) {
  window->resize(1240, 900);
  window->show();
  QApplication::processEvents();
  PaintCounter counter;
  viewport->installEventFilter(&counter);
  field->setFocus();
  std::vector<double> samples;
  std::size_t next = 0;
  for (auto _ : state) {
    const double ms =
        keyToRepaintMs(field, viewport, &counter, keySequence()[next++ % keySequence().size()]);
    state.SetIterationTime(ms / 1000.0);
    samples.push_back(ms);
  }
  viewport->removeEventFilter(&counter);
  report(state, std::move(samples));
}

void BM_NodesPageSearch(benchmark::State& state) {
  class NoUi final : public ShellUi {
   public:
    void showToast(const std::string&, const std::string&, const std::string&) override {}
    void copyToClipboard(const std::string&) override {}
  } ui;
  const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  QWidget frame;
  test::styleAsAppFrame(frame, theme);
  auto* layout = new QVBoxLayout(&frame);
  auto* page = new NodesPage(nullptr, &ui, theme, &frame);
  layout->addWidget(page);
  NodesPageProps props;
  props.nodes = makeNodes();
  props.subscriptionAccess.kind = SubscriptionAccessKind::available;
  page->setProps(std::move(props));
  runTyping(state, &frame, frame.findChild<QLineEdit*>("nodes-search"),
            page->listView()->viewport());
}

// The reference: a plain list view whose string model is replaced by the names that contain the
// query on each key, and nothing else (no cards, no paging, no toolbar).
void BM_BareListViewSearch(benchmark::State& state) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit(&window);
  auto* view = new QListView(&window);
  layout->addWidget(field);
  layout->addWidget(view);
  QStringList names;
  names.reserve(kNodes);
  for (const NodeInfo& node : makeNodes()) names << QString::fromStdString(node.name);
  QStringListModel model(names);
  view->setModel(&model);
  view->setUniformItemSizes(true);
  QObject::connect(field, &QLineEdit::textChanged, &model, [&model, &names](const QString& text) {
    const QString query = text.trimmed();
    model.setStringList(query.isEmpty() ? names : names.filter(query, Qt::CaseInsensitive));
  });
  runTyping(state, &window, field, view->viewport());
}

BENCHMARK(BM_NodesPageSearch)->UseManualTime()->Iterations(320)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareListViewSearch)->UseManualTime()->Iterations(320)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
