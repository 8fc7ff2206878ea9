/*
 * Fetches a site's icon once per address and shares the one result among the widgets that ask for
 * it. `icon` turns the domain into an address, answers from its table when that address is known,
 * and otherwise stores an unfinished result before the fetch starts, so that later callers wait on
 * the same request. The fetch ends in either an image or none, and both stay in the table until
 * the entry is pushed out. Each widget waits in a coroutine of its own and paints the globe until
 * an image arrives.
 */
#include "components/website_icon.h"

#include <QPainter>

#include "base/async/with_timeout.h"
#include "components/accessible_roles.h"
#include "services/http/abort_trigger.h"
#include "services/http/http_client.h"
#include "theme/halvyn_icons.h"

namespace halvyn {

namespace {

QCoro::Task<WebsiteIconLoader::Icon> fetchSiteIcon(std::shared_ptr<HttpClient> client,
                                                   std::string address, Millis timeout,
                                                   std::int64_t maxBytes, TimerService* timers) {
  HttpRequest request;
  request.url = QUrl(QString::fromStdString(address));
  request.maxBodyBytes = maxBytes;
  request.maxRedirects = 3;
  request.abort = std::make_shared<AbortTrigger>();
  // The request is moved into `send` below, so this second handle is what lets the catch block end
  // the exchange.
  auto abort = request.abort;
  HttpResponse response;
  try {
    auto sending = withTimeout(client->send(std::move(request)), timeout, timers);
    response = co_await std::move(sending);
  } catch (...) {
    // Out of time, refused or too large: the exchange ends here and the globe stays.
    abort->fire();
    co_return std::nullopt;
  }
  // The scheme is read from the response, not from the address asked for, so an answer that came
  // over plain HTTP is dropped even with status 200.
  if (response.statusCode != 200 || response.url.scheme() != "https") co_return std::nullopt;
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(response.body.data()),
                          static_cast<int>(response.body.size()))) {
    co_return std::nullopt;
  }
  co_return image;
}

}  // namespace

WebsiteIconLoader::WebsiteIconLoader(Options options) : _options(std::move(options)) {}

std::optional<Shared<WebsiteIconLoader::Icon>> WebsiteIconLoader::icon(const std::string& domain) {
  const auto address = websiteFaviconUri(domain, _options.serviceBase);
  if (!address) return std::nullopt;
  if (auto found = _entries.find(*address); found != _entries.end()) return found->second;
  // The entry added first goes first, since a lookup does not move it back in `_order`. With room
  // for 256, the 257th address pushes out the first, which is fetched again when next asked for.
  // The test for an empty order keeps `front` valid when `maxEntries` is 0.
  if (_entries.size() >= _options.maxEntries && !_order.empty()) {
    _entries.erase(_order.front());
    _order.pop_front();
  }
  Shared<Icon> result;
  _entries.emplace(*address, result);
  _order.push_back(*address);
  if (!_client && _options.makeClient) _client = _options.makeClient();
  // Settled at once as none, and the entry stays, so this address is not tried later even if a
  // client could then be made. It does not count as a request.
  if (!_client || !_options.timers) {
    result.setValue(std::nullopt);
    return result;
  }
  ++_requests;
  completeShared(
      fetchSiteIcon(_client, *address, _options.timeout, _options.maxBytes, _options.timers),
      result);
  return result;
}

WebsiteIcon::WebsiteIcon(std::string domain, WebsiteIconLoader* loader, const HalvynTheme& theme,
                         QWidget* parent)
    : QWidget(parent), _domain(std::move(domain)), _theme(theme) {
  setFixedSize(24, 24);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Decoration beside the domain, which says it.
  hideFromAccessibility(this);
  if (!loader) return;
  if (auto icon = loader->icon(_domain)) _await(QPointer<WebsiteIcon>(this), *icon);
}

// Static, with a guarded pointer, because the widget may be destroyed while the icon is on its
// way; `self` has to be tested after the wait and before any member is touched.
QCoro::Task<void> WebsiteIcon::_await(QPointer<WebsiteIcon> self,
                                      Shared<WebsiteIconLoader::Icon> icon) {
  WebsiteIconLoader::Icon image;
  try {
    image = co_await icon;
  } catch (...) {
  }
  if (!self || !image) co_return;
  self->_image = *image;
  self->update();
}

void WebsiteIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!_image.isNull()) {
    painter.drawImage(QRect(0, 0, 24, 24), _image);
    return;
  }
  // A 20-pixel globe set in by 2 on each side fills the 24-pixel square evenly.
  painter.drawImage(QPoint(2, 2), renderTintedIcon("globe", _theme.colors.secondaryText, 20));
}

}  // namespace halvyn
