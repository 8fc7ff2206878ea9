#pragma once

#include <array>
#include <string>
#include <string_view>

namespace halvyn {

// The install milestones, each reported once per installation, in report order.
enum class ClientActivationMilestone { firstLaunch, loginSuccess, firstConnectionSuccess };

inline constexpr std::array<ClientActivationMilestone, 3> kClientActivationMilestones = {
    ClientActivationMilestone::firstLaunch, ClientActivationMilestone::loginSuccess,
    ClientActivationMilestone::firstConnectionSuccess};

// The name the backend knows: "client_first_launch", ...
std::string_view milestoneWireName(ClientActivationMilestone milestone);
// Only the first launch is reported without a signed-in user.
bool requiresAccessToken(ClientActivationMilestone milestone);
// "ClientActivationMilestone.firstLaunch".
std::string toString(ClientActivationMilestone milestone);

}  // namespace halvyn
