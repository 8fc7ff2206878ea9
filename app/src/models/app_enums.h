#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvyn {

// Each value is stored under its name and read back through its codec. The declaration order is
// the order in which menus list the values.
enum class ProxyMode { rule, global, tunnel };
enum class ProtocolScene { automatic, dedicated, game };
enum class NodeSort { latency, country, load };
enum class HomeNodeCardMode { recommended, frequent, favorite, privateNodes };

std::string_view nameOf(ProxyMode value);
std::string_view nameOf(ProtocolScene value);
std::string_view nameOf(NodeSort value);
std::string_view nameOf(HomeNodeCardMode value);

// "ProxyMode.rule", "ProtocolScene.game", ...
std::string toString(ProxyMode value);
std::string toString(ProtocolScene value);
std::string toString(NodeSort value);
std::string toString(HomeNodeCardMode value);

// The codecs read a stored text leniently (trimmed, any case, old spellings); an absent or
// unknown text gives the first value.
class ProxyModeCodec {
 public:
  static ProxyMode parse(std::optional<std::string_view> text);
};

class ProtocolSceneCodec {
 public:
  static ProtocolScene parse(std::optional<std::string_view> text);
};

class HomeNodeCardModeCodec {
 public:
  static HomeNodeCardMode parse(std::optional<std::string_view> text);
};

}  // namespace halvyn
