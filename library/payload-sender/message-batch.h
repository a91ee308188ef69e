// The "message_batch" document of a resend: stored payloads of both kinds packed into one
// size-prefixed flatbuffer (4-byte little-endian length, then the buffer; no file
// identifier). Empty names, data and lists are left out of the document. Pure functions.
#pragma once

#include <string>

#include "message_batch_generated.h"

namespace cloud::velkit {

// The whole document, length prefix included.
std::string pack_message_batch(const cloud::messages::message_batchT& batch);

// The number of payloads in both lists.
std::size_t message_count(const cloud::messages::message_batchT& batch);

}  // namespace cloud::velkit
