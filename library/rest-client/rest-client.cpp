#include "rest-client/rest-client.h"

#include "rest-client/libcurl-wrapper/requester.h"

namespace cloud::velkit {

// The one instantiation the library uses.
template class rest_client<http::libcurl_requester>;

}  // namespace cloud::velkit
