// What the embedding program's payload calls, the statistics processor and the resend cycle
// send through: one named payload per call, answered with an rc value. Implementations are
// owned by std::shared_ptr and safe to call from many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rest-client/query/request-data.h"

namespace cloud::velkit {

class payload_sender_iface : public std::enable_shared_from_this<payload_sender_iface> {
 public:
  // Any value other than store_for_resend behaves as no_store.
  enum failback_policy : int {
    store_for_resend = 0,  // a send failing with 4 or 9 is kept for a resend; the answer is 0
    no_store = 1,          // the answer of the send itself, nothing kept
  };

  virtual ~payload_sender_iface() = default;
  // Effective once.
  virtual void run() = 0;
  virtual int send(payload_type type, std::string_view name, std::string&& data, failback_policy policy) = 0;
};

}  // namespace cloud::velkit
