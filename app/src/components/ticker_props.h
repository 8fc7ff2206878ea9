#pragma once

#include <string>

namespace halvyn {

// The ticker in the title bar (overview only).
struct TickerBarProps {
  std::string baseUrl;
  std::string languageCode = "en";
  std::string scope;
};

}  // namespace halvyn
