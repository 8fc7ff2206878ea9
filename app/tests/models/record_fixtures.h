#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/json.h"

namespace halvyn::test {

// The text of a shared JSON fixture under tests/fixtures/data.
inline std::string fixtureText(const std::string& relativePath) {
  const std::string path = std::string(HALVYN_FIXTURE_DATA_DIR) + "/" + relativePath;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline Json fixtureJson(const std::string& relativePath) {
  return Json::parse(fixtureText(relativePath));
}

// The keys of a JSON object in document order.
inline std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace halvyn::test
