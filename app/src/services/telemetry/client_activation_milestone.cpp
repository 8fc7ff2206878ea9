/*
 * Gives the milestones their wire names and display names and tells which need a signed-in user.
 * The wire names are also part of the preference keys that the reporter builds, so changing one
 * would lose the stored progress of that milestone.
 */
#include "services/telemetry/client_activation_milestone.h"

namespace halvyn {

std::string_view milestoneWireName(ClientActivationMilestone milestone) {
  switch (milestone) {
    case ClientActivationMilestone::firstLaunch:
      return "client_first_launch";
    case ClientActivationMilestone::loginSuccess:
      return "client_login_success";
    case ClientActivationMilestone::firstConnectionSuccess:
      return "client_first_connection_success";
  }
  // Reached only by a value outside the enum.
  return "";
}

bool requiresAccessToken(ClientActivationMilestone milestone) {
  return milestone != ClientActivationMilestone::firstLaunch;
}

std::string toString(ClientActivationMilestone milestone) {
  switch (milestone) {
    case ClientActivationMilestone::firstLaunch:
      return "ClientActivationMilestone.firstLaunch";
    case ClientActivationMilestone::loginSuccess:
      return "ClientActivationMilestone.loginSuccess";
    case ClientActivationMilestone::firstConnectionSuccess:
      return "ClientActivationMilestone.firstConnectionSuccess";
  }
  return "";
}

}  // namespace halvyn
