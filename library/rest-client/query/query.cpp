/*
 * Builds payload queries whose path depends on the payload kind.
 */
#include "rest-client/query/query.h"

#include <stdexcept>

#include "idl/servant_protocol.pb.h"

namespace cloud::velkit {

std::shared_ptr<payload_query> query_factory::create_payload_query(payload_data_request&& request) const {
  std::string name;
  switch (request.type()) {
    case payload_type::protobuf:
      name = servant_protocol::protodata_message::default_instance().url();
      break;
    case payload_type::flatbuffers:
      name = servant_protocol::flatdata_message::default_instance().url();
      break;
    default:
      throw std::invalid_argument("unknown payload type: " + std::to_string(static_cast<std::int32_t>(request.type())));
  }
  // The name is the schema's default URL for the kind, then "/" and the request's name; path()
  // later adds another leading "/". Only protobuf and flatbuffers payloads get this far.
  name += "/" + request.name();
  return std::make_shared<payload_query>(name, method_enum::post, version_enum::ver1, true, std::move(request));
}

}  // namespace cloud::velkit
