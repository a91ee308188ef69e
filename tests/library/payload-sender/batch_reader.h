// Reads a "message_batch" document back as the service does: the size prefix must cover the
// rest exactly and the flatbuffer must verify.
#pragma once

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message_batch_generated.h"

namespace payload_test {

using named_bytes = std::pair<std::string, std::string>;

struct read_batch {
  std::vector<named_bytes> flat;
  std::vector<named_bytes> proto;
};

inline std::optional<read_batch> read_message_batch(const std::string& document) {
  if (document.size() < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(document.data());
  const std::uint32_t prefix =
      std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  if (prefix != document.size() - 4) return std::nullopt;
  flatbuffers::Verifier verifier(p, document.size());
  if (!cloud::messages::VerifySizePrefixedmessage_batchBuffer(verifier)) return std::nullopt;
  const auto* root = cloud::messages::GetSizePrefixedmessage_batch(p);
  read_batch result;
  auto read = [](const auto* list, std::vector<named_bytes>& out) {
    if (list == nullptr) return;
    for (const auto* w : *list) {
      std::string name = w->name() ? w->name()->str() : std::string();
      std::string data =
          w->data() ? std::string(reinterpret_cast<const char*>(w->data()->data()), w->data()->size()) : std::string();
      out.emplace_back(std::move(name), std::move(data));
    }
  };
  read(root->flat_messages(), result.flat);
  read(root->proto_messages(), result.proto);
  return result;
}

}  // namespace payload_test
