#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/shared.h"
#include "components/texts/website_icon_uri.h"
#include "theme/halvyn_theme.h"

namespace halvyn {

class HttpClient;

// The website icons of the whole app: each site's icon from the favicon service, fetched once
// over HTTPS and kept. A request carries no cookies and no credentials, follows no redirect to
// plain HTTP, reads at most `maxBytes` and gives up after `timeout`; a failure is kept as none,
// like an answer that is not an image.
class WebsiteIconLoader {
 public:
  struct Options {
    TimerService* timers = nullptr;
    // Made on the first request (with no cookie jar of its own).
    std::function<std::shared_ptr<HttpClient>()> makeClient;
    std::string serviceBase = std::string(kDefaultFaviconServiceBase);
    Millis timeout{8000};
    std::int64_t maxBytes = 64 * 1024;
    std::size_t maxEntries = 256;
  };
  using Icon = std::optional<QImage>;

  explicit WebsiteIconLoader(Options options);

  // The icon of a rule's domain; none when the domain asks for no request.
  std::optional<Shared<Icon>> icon(const std::string& domain);
  std::size_t requestsMade() const { return _requests; }

 private:
  Options _options;
  std::shared_ptr<HttpClient> _client;
  std::map<std::string, Shared<Icon>> _entries;
  std::list<std::string> _order;
  std::size_t _requests = 0;
};

// The 24 x 24 icon beside a website rule: the site's icon once it has arrived, the globe until
// then and whenever there is none. Decoration only: it has no accessible name and takes no focus.
class WebsiteIcon final : public QWidget {
  Q_OBJECT

 public:
  WebsiteIcon(std::string domain, WebsiteIconLoader* loader, const HalvynTheme& theme,
              QWidget* parent = nullptr);

  const std::string& domain() const { return _domain; }
  bool showsSiteIcon() const { return !_image.isNull(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  static QCoro::Task<void> _await(QPointer<WebsiteIcon> self, Shared<WebsiteIconLoader::Icon> icon);

  std::string _domain;
  HalvynTheme _theme;
  QImage _image;
};

}  // namespace halvyn
