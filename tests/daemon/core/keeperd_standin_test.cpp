// The stand-in supervisor starting a real process: the inherited link, the extra log pipe,
// signals and the exit status.
#include <gtest/gtest.h>
#include <signal.h>

#include "keeperd_standin.h"

namespace {

TEST(KeeperdStandin, StartsAProcessOnTheInheritedLink) {
  testing_support::keeperd_standin_t standin;
  // A tiny "daemon": asks for its configuration on the inherited descriptor, logs a line to
  // the extra pipe, then waits for SIGTERM and exits with 107.
  standin.spawn({"bash", "-c",
                 "trap 'exit 107' TERM; printf '\\002\\000\\000\\000\\010\\001' >&$COM_TAVRO_MONITOR; "
                 "echo \"Notice: started on $COM_TAVRO_MONITOR\" >&$COM_TAVRO_ADD_LOG_PIPE; "
                 "while :; do sleep 0.05; done"},
                true);
  EXPECT_EQ(standin.receive(qv::NimbusD2KeeperdMessage::GET_CONFIG_REQUEST).tag(),
            qv::NimbusD2KeeperdMessage::GET_CONFIG_REQUEST);
  EXPECT_TRUE(standin.wait_for_log("Notice: started on "));
  standin.signal(SIGTERM);
  EXPECT_EQ(standin.wait_exit(), 107);
}

}  // namespace
