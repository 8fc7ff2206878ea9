/*
 * Tells a held key's repeats from fresh presses. A filter on the whole application notes the key
 * and time of the latest release, and isKeyRepeat compares a press with them; before
 * watchKeyRepeats has run, Qt's own repeat mark alone decides.
 */
#include "components/key_repeats.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>

namespace halvyn {

namespace {

class KeyReleases final : public QObject {
 public:
  explicit KeyReleases(QObject* parent) : QObject(parent) { qApp->installEventFilter(this); }

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyRelease) {
      const auto* key = static_cast<const QKeyEvent*>(event);
      _key = key->key();
      _time = key->timestamp();
    }
    return false;
  }

  bool repeats(const QKeyEvent* press) const {
    // A time of zero is no evidence, as it would equal the field's starting value.
    return press->timestamp() != 0 && press->key() == _key && press->timestamp() == _time;
  }

 private:
  int _key = 0;
  quint64 _time = 0;
};

QPointer<KeyReleases>& releases() {
  static QPointer<KeyReleases> watcher;
  return watcher;
}

}  // namespace

void watchKeyRepeats() {
  if (!releases() && qApp) releases() = new KeyReleases(qApp);
}

bool isKeyRepeat(const QKeyEvent* event) {
  if (event->isAutoRepeat()) return true;
  return event->type() == QEvent::KeyPress && releases() && releases()->repeats(event);
}

}  // namespace halvyn
