/*
 * Serializes a resend batch from its object form into a flatbuffer, building each list bottom up.
 * Strings and byte vectors are created first, then the wrapper tables, then the vector of them,
 * and finally the batch table that refers to both lists.
 */
#include "payload-sender/message-batch.h"

#include <flatbuffers/flatbuffers.h>

#include <memory>
#include <vector>

namespace cloud::velkit {

namespace {

using wrapper_list = std::vector<std::unique_ptr<cloud::messages::message_wrapperT>>;

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<cloud::messages::message_wrapper>>> pack_list(
    flatbuffers::FlatBufferBuilder& fbb, const wrapper_list& list) {
  // Offset 0 leaves the field absent, so an empty list is not written.
  if (list.empty()) return 0;
  std::vector<flatbuffers::Offset<cloud::messages::message_wrapper>> wrappers;
  wrappers.reserve(list.size());
  for (const auto& wrapper : list) {
    flatbuffers::Offset<flatbuffers::String> name = 0;
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> data = 0;
    // Children must be created before Createmessage_wrapper starts its table. A null wrapper
    // becomes a table with neither field.
    if (wrapper != nullptr && !wrapper->name.empty()) name = fbb.CreateString(wrapper->name);
    if (wrapper != nullptr && !wrapper->data.empty()) data = fbb.CreateVector(wrapper->data);
    wrappers.push_back(cloud::messages::Createmessage_wrapper(fbb, name, data));
  }
  return fbb.CreateVector(wrappers);
}

}  // namespace

std::string pack_message_batch(const cloud::messages::message_batchT& batch) {
  flatbuffers::FlatBufferBuilder fbb(1024);
  const auto flat = pack_list(fbb, batch.flat_messages);
  const auto proto = pack_list(fbb, batch.proto_messages);
  fbb.FinishSizePrefixed(cloud::messages::Createmessage_batch(fbb, flat, proto));
  return std::string(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
}

std::size_t message_count(const cloud::messages::message_batchT& batch) {
  return batch.flat_messages.size() + batch.proto_messages.size();
}

}  // namespace cloud::velkit
