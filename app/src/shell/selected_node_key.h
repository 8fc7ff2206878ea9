#pragma once

namespace halvyn {

// The preference that keeps the id of the node the user chose.
inline constexpr const char* kSelectedNodeKey = "halvyn.selected_node";

}  // namespace halvyn
