#pragma once

#include <QFrame>
#include <QPointer>
#include <string>

#include "theme/halvyn_theme.h"

class QLabel;
class QVBoxLayout;

namespace halvyn {

// What a store that could not be read took with it when it was set aside.
enum class LostData { settings = 1, signIn = 2, ownNodes = 4 };
using LostDataSet = int;  // LostData values or-ed together

// What each of the app's store files held: the preferences hold the settings and who is signed
// in; the secret store the sign-in's tokens and the imported own nodes. Other files: nothing.
LostDataSet lostDataOfStoreFile(const std::string& path);

// The word to the user that saved data could not be read and the app started afresh, naming what
// was lost. It is a sheet with its own button rather than a toast: a toast that comes later (the
// guest's access, a sign-in) would replace a toast, and the user would never learn of the loss.
class StoreResetSheet final : public QFrame {
  Q_OBJECT

 public:
  StoreResetSheet(std::string language, const HalvynTheme& theme, QWidget* parent = nullptr);

  // Adds to what the sheet names (a second store may be set aside while it is open).
  void addLost(LostDataSet lost);
  LostDataSet lost() const { return _lost; }

 private:
  void _render();

  std::string _language;
  LostDataSet _lost = 0;
  QLabel* _list = nullptr;
};

// Opens the notice on `frame`'s overlay, or adds to the one already open there. Null when the
// frame has no overlay.
StoreResetSheet* showStoreResetNotice(QWidget* frame, const std::string& language,
                                      const HalvynTheme& theme, LostDataSet lost);

}  // namespace halvyn
