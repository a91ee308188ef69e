// The client platforms an embedding program names when it sets its credentials. The
// numbers are stored in the settings and the names are sent at login: both are fixed.
#pragma once

namespace client_platforms {

enum Platforms : int {
  pt_windows = 0,
  pt_linux = 1,
  pt_bsd = 2,
  pt_solaris = 3,
  pt_mac_os = 4,
  pt_win_phone = 5,
  pt_android = 6,
  pt_i_os = 7,
  pt_unknown_unix = 8,
  pt_cloud = 9,
};

}  // namespace client_platforms
