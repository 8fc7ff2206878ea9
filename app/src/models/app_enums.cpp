/*
 * Converts the app's choice enums to their stored names and back. `nameOf` gives the name,
 * `toString` puts the enum's type in front, and the codecs compare a normalised text with the
 * accepted spellings.
 */
#include "models/app_enums.h"

#include "models/json_readers.h"
#include "models/record_fields.h"

namespace halvyn {

namespace {

// An absent text becomes an empty one, which matches no spelling and so ends at the codec's
// default.
std::string normalised(std::optional<std::string_view> text) {
  return text ? fields::lowerCased(trimText(*text)) : std::string();
}

}  // namespace

// In each `nameOf` the default value breaks out to the final return, which also answers for a
// number outside the enum. With no `default` label, compilers can still warn about a value added
// later.
std::string_view nameOf(ProxyMode value) {
  switch (value) {
    case ProxyMode::global:
      return "global";
    case ProxyMode::tunnel:
      return "tunnel";
    case ProxyMode::rule:
      break;
  }
  return "rule";
}

std::string_view nameOf(ProtocolScene value) {
  switch (value) {
    case ProtocolScene::dedicated:
      return "dedicated";
    case ProtocolScene::game:
      return "game";
    case ProtocolScene::automatic:
      break;
  }
  return "automatic";
}

std::string_view nameOf(NodeSort value) {
  switch (value) {
    case NodeSort::country:
      return "country";
    case NodeSort::load:
      return "load";
    case NodeSort::latency:
      break;
  }
  return "latency";
}

std::string_view nameOf(HomeNodeCardMode value) {
  switch (value) {
    case HomeNodeCardMode::frequent:
      return "frequent";
    case HomeNodeCardMode::favorite:
      return "favorite";
    // The codec sees this name in lower case, which is why it accepts "privatenodes"; dropping
    // that spelling would make a saved choice read back as recommended.
    case HomeNodeCardMode::privateNodes:
      return "privateNodes";
    case HomeNodeCardMode::recommended:
      break;
  }
  return "recommended";
}

std::string toString(ProxyMode value) { return "ProxyMode." + std::string(nameOf(value)); }
std::string toString(ProtocolScene value) { return "ProtocolScene." + std::string(nameOf(value)); }
std::string toString(NodeSort value) { return "NodeSort." + std::string(nameOf(value)); }
std::string toString(HomeNodeCardMode value) {
  return "HomeNodeCardMode." + std::string(nameOf(value));
}

// "tun" is accepted beside the stored name "tunnel", and case and outer spaces do not matter: "
// TUN " reads as tunnel.
ProxyMode ProxyModeCodec::parse(std::optional<std::string_view> text) {
  const auto key = normalised(text);
  if (key == "global") return ProxyMode::global;
  if (key == "tunnel" || key == "tun") return ProxyMode::tunnel;
  return ProxyMode::rule;  // "direct" is no longer offered and reads as rule
}

ProtocolScene ProtocolSceneCodec::parse(std::optional<std::string_view> text) {
  const auto key = normalised(text);
  if (key == "dedicated") return ProtocolScene::dedicated;
  if (key == "game") return ProtocolScene::game;
  return ProtocolScene::automatic;
}

// Each group lists the stored name with its accepted alternatives, so renaming a value means
// keeping its old name here or saved choices fall back to recommended.
HomeNodeCardMode HomeNodeCardModeCodec::parse(std::optional<std::string_view> text) {
  const auto key = normalised(text);
  if (key == "frequent" || key == "recent" || key == "recently_used") {
    return HomeNodeCardMode::frequent;
  }
  if (key == "favorite" || key == "favourite" || key == "favorites") {
    return HomeNodeCardMode::favorite;
  }
  if (key == "private" || key == "private_nodes" || key == "privatenodes") {
    return HomeNodeCardMode::privateNodes;
  }
  return HomeNodeCardMode::recommended;
}

}  // namespace halvyn
