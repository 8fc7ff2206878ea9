#pragma once

#include <QCoro/QCoroTask>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/texts/routing_rules_texts.h"
#include "theme/halvyn_theme.h"

namespace halvyn {

// The runner's icon pixels (32 x 32, blue, green, red, alpha, rows from the top) as PNG bytes;
// none for any other length.
std::optional<std::string> applicationIconPng(const std::vector<std::uint8_t>& pixels);

// The icon cache of the whole app over the runner's applications channel.
std::shared_ptr<ApplicationIconCache> makeApplicationIconCache(
    std::shared_ptr<WindowsApplicationService> applications);

// The 24 x 24 icon of a program: its own icon once the cache has it, the generic applications
// icon while it loads and when there is none.
class ApplicationIcon final : public QWidget {
  Q_OBJECT

 public:
  ApplicationIcon(const std::string& executablePath, ApplicationIconCache* cache,
                  const HalvynTheme& theme, QWidget* parent = nullptr);

  bool showsProgramIcon() const { return !_image.isNull(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  static QCoro::Task<void> _await(QPointer<ApplicationIcon> self,
                                  Shared<ApplicationIconCache::Icon> icon);

  HalvynTheme _theme;
  QImage _image;
};

}  // namespace halvyn
